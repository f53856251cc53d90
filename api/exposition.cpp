/*
 * Appends metrics text to one string, so output order is call order and a family's header has to
 * be written before its samples. Each Sample overload lets beginSample write the name, labels and
 * separating space, then adds the value and the line feed. Histogram goes through the same
 * overloads, turning separate bucket counts into running totals.
 */
#include "api/exposition.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace api {
namespace {

// Works in a single pass, so a backslash it adds is not escaped again.
void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// The format's spelling of a float: shortest exact form, and the three
// special values by name.
void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  // The help text goes in unescaped, so it must hold no line feed.
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Exposition::beginSample(std::string_view name, std::span<const MetricLabel> labels) {
  out += name;
  if (labels.empty()) {
    out.push_back(' ');
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const MetricLabel& label : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += label.name;
    out += "=\"";
    appendLabelValue(out, label.value);
    out.push_back('"');
  }
  out += "} ";
}

void Exposition::Sample(std::string_view name, std::span<const MetricLabel> labels,
                        uint64_t value) {
  beginSample(name, labels);
  fmt::format_to(std::back_inserter(out), "{}\n", value);
}

void Exposition::Sample(std::string_view name, std::span<const MetricLabel> labels, int64_t value) {
  beginSample(name, labels);
  fmt::format_to(std::back_inserter(out), "{}\n", value);
}

void Exposition::Sample(std::string_view name, std::span<const MetricLabel> labels, double value) {
  beginSample(name, labels);
  appendFloat(out, value);
  out.push_back('\n');
}

void Exposition::Histogram(std::string_view name, MetricLabel label,
                           std::span<const std::string_view> bounds,
                           std::span<const uint64_t> counts, double sum) {
  // The series' own label (when it has one), then "le" for the buckets.
  const size_t own = label.name.empty() ? 0 : 1;
  MetricLabel labels[2] = {label, {"le", ""}};
  // Both spans view the one array: with an own label the buckets take both entries and the series
  // the first; without one, the buckets start at "le" and the series has no labels.
  std::span<const MetricLabel> seriesLabels(labels, own);
  std::span<const MetricLabel> bucketLabels(labels + 1 - own, own + 1);

  const std::string bucket = fmt::format("{}_bucket", name);
  uint64_t cumulative = 0;
  // Bounds 1 and 5 with counts 3, 2, 1 give buckets 3, 5 and 6. Counts that run short end the loop
  // early instead of being read past their end.
  for (size_t i = 0; i <= bounds.size() && i < counts.size(); ++i) {
    cumulative += counts[i];
    // Seen through bucketLabels, which views this array.
    labels[1].value = i < bounds.size() ? bounds[i] : std::string_view("+Inf");
    Sample(bucket, bucketLabels, cumulative);
  }
  Sample(fmt::format("{}_sum", name), seriesLabels, sum);
  // The running total now equals the last bucket written.
  Sample(fmt::format("{}_count", name), seriesLabels, cumulative);
}

}  // namespace api
