#include "cmd/relay/run.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "base/write.h"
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
// if the process is killed right after.
void printStatus(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)base::WriteAll(STDOUT_FILENO, text);  // a closed standard output is no reason to stop
}

// Logs the error's message and ends the process with status 1. The API and
// reward threads may be running, so no destructors run (_Exit): nothing is
// persisted and the log is written unbuffered.
[[noreturn]] void fatalStop(const base::Error& error) {
  base::Log(error.message());
  std::_Exit(1);
}

// Builds, signs and verifies a sample transaction with the node's own key,
// and reports the outcome on standard output.
void transactionSelfCheck(const crypto::KeyPair& keys) {
  chain::Transaction tx =
      chain::NewTransaction("OTC_TRANSFER", keys.publicKeyText, "recipient_address", 100);
  tx.Nonce = 1;
  if (base::Error err = tx.Sign(keys.privateKey); !err.ok()) fatalStop(err);
  base::Result<crypto::PublicKey> publicKey = crypto::ParsePublicKey(keys.publicKeyText);
  if (!publicKey.ok()) fatalStop(publicKey.error());
  printStatus(tx.Verify(&publicKey.value()) ? "Transaction verified successfully"
                                            : "Transaction verification failed");
}

}  // namespace

int Run() {
  // The token lives as long as the process: Run never returns.
  static std::unique_ptr<token::Token> nodeToken =
      token::NewToken(std::string(tokenName), std::string(tokenSymbol), tokenDecimals, 0);
  consensus::Registry& registry = consensus::DefaultRegistry();
  // What the API serves; lives as long as the process, like the token.
  static api::NodeState node(registry, *nodeToken);

  base::Log("Starting Relay Chain API server...");
  std::thread(api::StartServer, std::ref(node)).detach();
  StartRewardTask(*nodeToken, registry);

  base::Result<crypto::KeyPair> keys = crypto::GenerateKeyPair();
  if (!keys.ok()) fatalStop(keys.error());
  const std::string& nodeAddress = keys.value().publicKeyText;
  node.SetAddress(nodeAddress);

  transactionSelfCheck(keys.value());

  if (base::Error err = registry.StakeTokens(nodeAddress, "", nodeStake, "validator"); !err.ok()) {
    fatalStop(err);
  }
  if (base::Error err = nodeToken->Mint(nodeAddress, nodeInitialBalance); !err.ok()) {
    fatalStop(err);
  }

  printStatus("Blockchain components initialized successfully");
  node.MarkReady();

  // The node now lives through its threads until it is stopped from outside.
  for (;;) ::pause();
}

}  // namespace relay
