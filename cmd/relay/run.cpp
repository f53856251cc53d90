#include "cmd/relay/run.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "api/server.h"
#include "base/log.h"
#include "base/thread.h"
#include "chain/transaction.h"
#include "crypto/crypto.h"

namespace relay {
namespace {

constexpr std::string_view tokenName = "Quellmire";
constexpr std::string_view tokenSymbol = "QMR";
constexpr uint8_t tokenDecimals = 18;
constexpr uint64_t nodeStake = 1000;
constexpr uint64_t nodeInitialBalance = 10000;

// Writes one status line to standard output, unbuffered, so it is there even
// if the process is killed right after; never inside a log entry, where both
// streams are one.
void printStatus(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // A closed standard output is no reason to stop.
  (void)base::WriteBesideLog(STDOUT_FILENO, text);
}

// Builds, signs and verifies a sample transaction with the node's own key,
// and reports the outcome on standard output.
void transactionSelfCheck(const crypto::KeyPair& keys) {
  chain::Transaction tx =
      chain::NewTransaction("OTC_TRANSFER", keys.publicKeyText, "recipient_address", 100);
  tx.Nonce = 1;
  if (base::Error err = tx.Sign(keys.privateKey); !err.ok()) base::FatalStop(err);
  base::Result<crypto::PublicKey> publicKey = crypto::ParsePublicKey(keys.publicKeyText);
  if (!publicKey.ok()) base::FatalStop(publicKey.error());
  printStatus(tx.Verify(&publicKey.value()) ? "Transaction verified successfully"
                                            : "Transaction verification failed");
}

// The allocator's growth and trimming at the top of the heap, tuned for a
// server whose every request allocates and frees its answer: by default
// glibc gives the top of the heap back to the kernel on nearly every free
// there, so the next answer of a few KB faults its pages in again (0.4 to
// 1.2 page faults per request for a page of validators). 1 MiB kept at the
// top ends that; the threshold for a block of its own mapping is set to the
// default's own upper limit (setting the pad fixes it at its 128 KiB start),
// so a large answer is not mapped and unmapped each time. Large request
// bodies are still handed back (ServerLoad's malloc_trim).
void tuneAllocator() {
  ::mallopt(M_TOP_PAD, 1 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

// Runs `step` of the start-up unless a stop has begun, and keeps a stop
// from beginning while it runs (BeginStartUpStep).
template <class Step>
auto startUpStep(Step step) {
  const std::unique_lock<std::mutex> hold = BeginStartUpStep();
  return step();
}

}  // namespace

void PrepareStandardStreams() {
  // open() takes the lowest free number: this fills 0, 1 and 2 where they
  // are closed, and gives back the first descriptor above them.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) break;  // nothing more can be done; the node runs as it can
    if (fd > STDERR_FILENO) {
      ::close(fd);
      break;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

int Run() {
  PrepareStandardStreams();
  tuneAllocator();
  // First, before any other thread exists: every thread then leaves the stop
  // signals to the watch.
  StartSignalWatch();
  // The token lives as long as the process: Run never returns.
  static std::unique_ptr<token::Token> nodeToken =
      token::NewToken(std::string(tokenName), std::string(tokenSymbol), tokenDecimals, 0);
  consensus::Registry& registry = consensus::DefaultRegistry();
  // What the API serves; lives as long as the process, like the token.
  static api::NodeState node(registry, *nodeToken);

  // Each step is taken while no stop has begun: a signal abandons the rest
  // of the start-up (BeginStartUpStep).
  startUpStep([] {
    base::Log("Starting Relay Chain API server...");
    base::StartThreadOrStop("the API server", [] { api::StartServer(node); }).detach();
  });
  // The port accepts before the node's key is made: the first key
  // generation sets OpenSSL up, some milliseconds of CPU that would
  // otherwise hold the listener back on a machine with one core to spare.
  // Until the start-up ends, /health answers that the node is starting.
  // Not a step: a stop that comes meanwhile ends the wait (StopServer).
  api::WaitUntilListening();
  startUpStep([&registry] {
    if (base::Error err = StartRewardTask(*nodeToken, registry); !err.ok()) base::FatalStop(err);
  });

  const crypto::KeyPair keys = startUpStep([] {
    base::Result<crypto::KeyPair> made = crypto::GenerateKeyPair();
    if (!made.ok()) base::FatalStop(made.error());
    return std::move(made).value();
  });
  const std::string& nodeAddress = keys.publicKeyText;
  startUpStep([&keys, &nodeAddress] {
    node.SetAddress(nodeAddress);
    transactionSelfCheck(keys);
  });

  startUpStep([&registry, &nodeAddress] {
    if (base::Error err = registry.StakeTokens(nodeAddress, "", nodeStake, "validator");
        !err.ok()) {
      base::FatalStop(err);
    }
    if (base::Error err = nodeToken->Mint(nodeAddress, nodeInitialBalance); !err.ok()) {
      base::FatalStop(err);
    }
  });

  startUpStep([] {
    printStatus("Blockchain components initialized successfully");
    node.MarkReady();
  });

  // The node now lives through its threads until it is stopped from outside.
  for (;;) ::pause();
}

}  // namespace relay
