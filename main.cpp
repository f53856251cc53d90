// Process entry of the relay-chain node: everything happens in relay::Run.
#include "cmd/relay/run.h"

int main() { return relay::Run(); }
