// api::Exposition: writes metrics in the Prometheus text exposition format
// (version 0.0.4): a "# HELP" and a "# TYPE" line per family, then one line
// per sample.
//
// Integers are written as exact decimal integers, however large: the format
// reads a value as a float, but its text is what a reader keeps. Label
// values are escaped as the format asks (backslash, double quote, line
// feed). Not thread-safe: one writer belongs to one scrape.
#ifndef NODE_API_EXPOSITION_H_
#define NODE_API_EXPOSITION_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace api {

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // Starts a family: `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);

  // A sample of the family just started (its name, or the name with a
  // suffix for a histogram's series).
  void Sample(std::string_view name, std::span<const MetricLabel> labels, uint64_t value);
  void Sample(std::string_view name, std::span<const MetricLabel> labels, int64_t value);
  void Sample(std::string_view name, std::span<const MetricLabel> labels, double value);
  template <class T>
  void Sample(std::string_view name, std::initializer_list<MetricLabel> labels, T value) {
    Sample(name, std::span<const MetricLabel>(labels.begin(), labels.size()), value);
  }
  template <class T>
  void Sample(std::string_view name, T value) {
    Sample(name, std::span<const MetricLabel>(), value);
  }

  // One histogram series of the family `name`: `counts[i]` observations fell
  // at or below `bounds[i]` and above the bound before it; `counts` has one
  // more entry than `bounds`, for what fell above the last. Writes the
  // cumulative `_bucket` lines (the last one `le="+Inf"`), `_sum` and
  // `_count`, each with `label` first when its name is not empty.
  void Histogram(std::string_view name, MetricLabel label, std::span<const std::string_view> bounds,
                 std::span<const uint64_t> counts, double sum);

  const std::string& Text() const { return out; }
  std::string Take() { return std::move(out); }

 private:
  void beginSample(std::string_view name, std::span<const MetricLabel> labels);

  std::string out;
};

}  // namespace api

#endif  // NODE_API_EXPOSITION_H_
