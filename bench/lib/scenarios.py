"""The load scenarios: what wrk sends (a Lua script in bench/wrk) and the
answer both servers must give, which nginx is configured to repeat.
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


def _stake(address):
    return ('{"address":"%s","target":"","amount":1000,"stakeType":"validator"}' % address)


SCENARIOS = [
    Scenario("stake", "stake.lua", "new validator stake", "POST", "/stake", _stake("check-k"),
             200, "Stake successful", STAKE_CORS),
    Scenario("delegate-missing", "delegate_missing.lua", "delegation to a missing validator",
             "POST", "/stake",
             '{"address":"bench-delegator","target":"bench-missing","amount":5,'
             '"stakeType":"delegator"}',
             400, "validator not found\n", STAKE_CORS),
    Scenario("claim-none", "claim_none.lua", "claim without rewards (one log line)", "GET",
             "/claim-rewards?address=bench-nobody", "", 400, "no rewards available\n",
             CLAIM_CORS),
    Scenario("preflight", "preflight.lua", "OPTIONS preflight", "OPTIONS", "/stake", "", 200, "",
             STAKE_CORS),
    Scenario("not-found", "not_found.lua", "404", "GET", "/missing", "", 404,
             "404 page not found\n"),
    Scenario("stake-close", "stake_close.lua", "stake, Connection: close", "POST", "/stake",
             _stake("check-c"), 200, "Stake successful", STAKE_CORS, keep_alive=False),
    Scenario("stake-idle", "stake.lua", "stake beside 2,000 idle connections", "POST", "/stake",
             _stake("check-i"), 200, "Stake successful", STAKE_CORS, idle=True),
]




def check(scenario, server_name):
    """One request by hand: the server must answer as the scenario expects."""
    conn = http.client.HTTPConnection("127.0.0.1", procs.PORT, timeout=5)
    headers = {"Content-Type": "application/json"} if scenario.request_body else {}
    conn.request(scenario.method, scenario.path, body=scenario.request_body or None,
                 headers=headers)
    answer = conn.getresponse()
    body = answer.read().decode()
    conn.close()
    if answer.status != scenario.status or body != scenario.body:
        raise RuntimeError(f"{server_name} answered {scenario.name} with {answer.status} "
                           f"{body!r}, expected {scenario.status} {scenario.body!r}")
    for name, value in scenario.cors:
        if answer.getheader(name) != value:
            raise RuntimeError(f"{server_name}: {scenario.name} lacks {name}: {value}")
