"""The load scenarios: what wrk sends (a Lua script in bench/wrk) and the
answer both servers must give, which nginx is configured to repeat.

SCENARIOS run with an empty registry and with one filled in advance
(bench/tools/filled_node); GROWTH runs on registries of growing size. A read
scenario's answer depends on the registry, so it is taken from the node
once per registry (`resolve`) and nginx repeats that answer.
"""
import dataclasses
import http.client

from . import procs

STAKE_CORS = (("Access-Control-Allow-Origin", "*"),
              ("Access-Control-Allow-Methods", "POST, OPTIONS"),
              ("Access-Control-Allow-Headers", "Content-Type"))
CLAIM_CORS = (("Access-Control-Allow-Origin", "*"),
              ("Access-Control-Allow-Methods", "GET, OPTIONS"),
              ("Access-Control-Allow-Headers", "Content-Type"))
PIPELINE = 16  # requests per write in the pipelined scenarios


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    script: str  # in bench/wrk
    title: str
    method: str  # of the check request
    path: str
    request_body: str
    status: int  # the answer both servers give
    body: str
    cors: tuple = ()
    content_type: str = ""
    idle: bool = False  # run while the idle connections are held open
    keep_alive: bool = True
    pipeline: int = 0  # requests per write; 0: one at a time
    min_fill: int = 0  # validators the registry holds at least (the list's page)
    setup: tuple = ()  # (method, path, body) requests to the node before the check
    read: bool = False  # the answer is the node's own, taken by resolve()
    env: tuple = ()  # (name, value) pairs for the wrk script


# The first 54 hex digits of every P-256 public-key text (the key's encoding
# up to the point).
_KEY_START = "3059301306072a8648ce3d020106082a8648ce3d03010703420004"


def _stake(address):
    return ('{"address":"%s","target":"","amount":1000,"stakeType":"validator"}' % address)


def _pipelined(sc):
    return dataclasses.replace(sc, name=f"{sc.name}-p{PIPELINE}", script="pipelined.lua",
                               title=f"{sc.title}, {PIPELINE} pipelined", pipeline=PIPELINE,
                               env=sc.env + (("BENCH_BASE", sc.script),))


_STAKE = Scenario("stake", "stake.lua", "new validator stake", "POST", "/stake",
                  _stake("check-k"), 200, "Stake successful", STAKE_CORS)
_CLAIM_NONE = Scenario("claim-none", "claim_none.lua", "claim without rewards (one log line)",
                       "GET", "/claim-rewards?address=bench-nobody", "", 400,
                       "no rewards available\n", CLAIM_CORS)
_PREFLIGHT = Scenario("preflight", "preflight.lua", "OPTIONS preflight", "OPTIONS", "/stake", "",
                      200, "", STAKE_CORS)
_NOT_FOUND = Scenario("not-found", "not_found.lua", "404", "GET", "/missing", "", 404,
                      "404 page not found\n")

# The account read: a validator with its own stake and one delegation, set
# up through the API, read before the epoch's distribution (so with no
# pending rewards: a filled registry's node never reaches it). With a filled
# registry, account.lua reads the stored validators in turn instead.
_READER_SETUP = (
    ("POST", "/stake", _stake("bench-reader")),
    ("POST", "/stake",
     '{"address":"bench-fan","target":"bench-reader","amount":5,"stakeType":"delegator"}'),
)

SCENARIOS = [
    _STAKE,
    Scenario("stake-hex", "stake_hex.lua", "new validator stake, client-like address", "POST",
             "/stake", _stake("0x" + "c" * 40), 200, "Stake successful", STAKE_CORS),
    Scenario("stake-key", "stake_key.lua", "new validator stake, public-key address", "POST",
             "/stake", _stake(_KEY_START + "d" * 128), 200, "Stake successful", STAKE_CORS),
    Scenario("delegate-missing", "delegate_missing.lua", "delegation to a missing validator",
             "POST", "/stake",
             '{"address":"bench-delegator","target":"bench-missing","amount":5,'
             '"stakeType":"delegator"}',
             400, "validator not found\n", STAKE_CORS),
    _CLAIM_NONE,
    _PREFLIGHT,
    _NOT_FOUND,
    Scenario("stake-close", "stake_close.lua", "stake, Connection: close", "POST", "/stake",
             _stake("check-c"), 200, "Stake successful", STAKE_CORS, keep_alive=False),
    Scenario("stake-idle", "stake.lua", "stake beside 2,000 idle connections", "POST", "/stake",
             _stake("check-i"), 200, "Stake successful", STAKE_CORS, idle=True),
    _pipelined(_PREFLIGHT),
    _pipelined(_NOT_FOUND),
    _pipelined(_CLAIM_NONE),
    _pipelined(_STAKE),
    Scenario("account", "account.lua", "account read (GET /account)", "GET",
             "/account?address=bench-reader", "", 200, "", CLAIM_CORS, setup=_READER_SETUP,
             read=True),
    Scenario("validators", "validators.lua", "validator list, first page (GET /validators)", "GET",
             "/validators", "", 200, "", CLAIM_CORS, min_fill=100000, read=True),
]

# Run on registries filled to each size; addresses as bench/tools/filled_node
# makes them (bench/wrk/common.lua walks them).
GROWTH = [
    dataclasses.replace(_STAKE, name="g-stake", request_body=_stake("check-g")),
    Scenario("g-delegate", "delegate.lua", "delegation to an existing validator", "POST", "/stake",
             '{"address":"check-d","target":"v0","amount":5,"stakeType":"delegator"}', 200,
             "Stake successful", STAKE_CORS),
    Scenario("g-unstake", "unstake.lua", "withdrawal of a delegation (POST /unstake)", "POST",
             "/unstake", '{"address":"d0","amount":1}', 200, "Unstake successful", STAKE_CORS),
    Scenario("g-account", "account.lua", "account read of a validator (GET /account)", "GET",
             "/account?address=v0", "", 200, "", CLAIM_CORS, read=True),
]


def by_name(name):
    return next(sc for sc in SCENARIOS + GROWTH if sc.name == name)


def _request(method, path, body, port=procs.PORT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"} if body else {}
    conn.request(method, path, body=body or None, headers=headers)
    answer = conn.getresponse()
    text = answer.read().decode()
    conn.close()
    return answer, text


def set_up(scenario):
    """Sends the scenario's set-up requests to the node; each must succeed."""
    for method, path, body in scenario.setup:
        answer, text = _request(method, path, body)
        if answer.status != 200:
            raise RuntimeError(f"set-up {method} {path} answered {answer.status} {text!r}")


def resolve(scenario):
    """The read scenario with the running node's answer as the one both
    servers give, or None when the node does not know the route (404)."""
    answer, text = _request(scenario.method, scenario.path, scenario.request_body)
    if answer.status == 404:
        return None
    if answer.status != 200:
        raise RuntimeError(f"the node answered {scenario.path} with {answer.status} {text!r}")
    if "$" in text:
        raise RuntimeError(f"{scenario.path}: nginx's return text cannot hold '$': {text[:80]!r}")
    return dataclasses.replace(scenario, status=answer.status, body=text,
                               content_type=answer.getheader("Content-Type", ""))


def check(scenario, server_name, port=procs.PORT):
    """One request by hand: the server must answer as the scenario expects."""
    answer, body = _request(scenario.method, scenario.path, scenario.request_body, port)
    if answer.status != scenario.status or body != scenario.body:
        raise RuntimeError(f"{server_name} answered {scenario.name} with {answer.status} "
                           f"{body[:200]!r}, expected {scenario.status} {scenario.body[:200]!r}")
    for name, value in scenario.cors:
        if answer.getheader(name) != value:
            raise RuntimeError(f"{server_name}: {scenario.name} lacks {name}: {value}")
