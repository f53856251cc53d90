// Requests of the staking console to the node's API and the reading of its
// answers. Nothing here touches the page: builders return request values,
// `send` returns an outcome value, and the page decides how to show them.
(function(relay) {
'use strict';

const {parseAmount} = relay.amount;
const {parseExact} = relay.json;

// A request that gets no answer in this time is reported as failed instead
// of leaving the form waiting for ever.
const timeoutMs = 15000;

// The node's base URL, without trailing slashes, or an error. It is the URL
// as parsed, not as typed: a browser reads a backslash as a slash, so a
// typed base that ends in one would make //stake, which the node redirects
// without cross-origin headers (and it drops a user and password).
function parseBase(text) {
  const trimmed = String(text).trim().replace(/\/+$/, '');
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    return {ok: false, message: 'The node URL is not a valid URL: ' + trimmed};
  }
  // The text, not the URL: an empty query or fragment ("/?", "#") leaves
  // url.search and url.hash empty, yet would end up in every request.
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || /[?#]/.test(trimmed)) {
    return {ok: false, message: 'The node URL must be an http:// or https:// URL without ? or #.'};
  }
  return {ok: true, base: url.origin + url.pathname.replace(/\/+$/, '')};
}

// A JSON object body from [name, value] pairs. A value {number: digits}
// is written as a bare number literal of the validated digits, so the amount
// reaches the node exactly; every other value is a JSON string.
function jsonBody(members) {
  const text = members.map(([name, value]) => {
    const literal = typeof value === 'object' ? value.number : JSON.stringify(value);
    return JSON.stringify(name) + ':' + literal;
  });
  return '{' + text.join(',') + '}';
}

// Checks the node URL, the address and (when given) the amount text, then
// builds the request from the clean base URL and the amount's digits.
function checked(baseText, address, amountText, build) {
  const base = parseBase(baseText);
  if (!base.ok) return base;
  if (address === '') return {ok: false, message: 'Enter an address.'};
  let digits = null;
  if (amountText !== null) {
    const amount = parseAmount(amountText);
    if (!amount.ok) return amount;
    digits = amount.digits;
  }
  return {ok: true, request: build(base.base, digits)};
}

// Each builder returns {ok: true, request} or {ok: false, message}: the
// fields are checked before anything is sent.
function stakeRequest(baseText, {address, target, amount, stakeType}) {
  if (stakeType !== 'validator' && target === '') {
    return {ok: false, message: 'A delegation needs the address of the validator it goes to.'};
  }
  return checked(
      baseText, address, amount, (base, digits) => ({
                                   kind: 'stake',
                                   address,
                                   method: 'POST',
                                   url: base + '/stake',
                                   body: jsonBody([
                                     ['address', address],
                                     ['target', target],
                                     ['amount', {number: digits}],
                                     ['stakeType', stakeType],
                                   ]),
                                   summary: address + ' stakes ' + digits + ' as ' + stakeType +
                                       (stakeType === 'validator' ? '' : ' to ' + target),
                                 }));
}

function unstakeRequest(baseText, {address, amount}) {
  return checked(baseText, address, amount, (base, digits) => ({
                                              kind: 'unstake',
                                              address,
                                              method: 'POST',
                                              url: base + '/unstake',
                                              body: jsonBody([
                                                ['address', address],
                                                ['amount', {number: digits}],
                                              ]),
                                              summary: address + ' withdraws ' + digits,
                                            }));
}

function claimRequest(baseText, {address}) {
  return checked(
      baseText, address, null,
      (base) => ({
        kind: 'claim',
        address,
        method: 'GET',
        url: base + '/claim-rewards?address=' + encodeURIComponent(address),
        body: null,
        summary: address + ' claims rewards',
      }));
}

// The reads: GET requests without a body, built from a clean base URL (see
// parseBase). Their answers are read by the reader named after their kind.
function readRequest(base, kind, path, params) {
  const query = params.filter(([, value]) => value !== null && value !== undefined)
                    .map(([name, value]) => name + '=' + encodeURIComponent(value))
                    .join('&');
  return {kind, method: 'GET', url: base + path + (query ? '?' + query : ''), body: null};
}

function statusRequest(base) {
  return readRequest(base, 'status', '/status', []);
}

function accountRequest(base, address) {
  return readRequest(base, 'account', '/account', [['address', address]]);
}

// A page of `limit` validators after the address `after` (null: the first).
function validatorsRequest(base, after, limit) {
  return readRequest(base, 'validators', '/validators', [['after', after], ['limit', limit]]);
}

// The answers' parts, checked member by member: each returns null when the
// value is not of the documented shape. Amounts and counts are BigInt.
const isAmount = (value) => typeof value === 'bigint' && value >= 0n;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function stakeFrom(value) {
  if (!isObject(value)) return null;
  const {Address, Amount, Type, Target} = value;
  if (typeof Address !== 'string' || !isAmount(Amount) || typeof Type !== 'string' ||
      typeof Target !== 'string') {
    return null;
  }
  return {address: Address, amount: Amount, type: Type, target: Target};
}

function validatorFrom(value) {
  if (!isObject(value)) return null;
  const {Address, TotalStake, Delegators, Commission, Active} = value;
  if (typeof Address !== 'string' || !isAmount(TotalStake) || !isAmount(Delegators) ||
      (typeof Commission !== 'number' && typeof Commission !== 'bigint') ||
      typeof Active !== 'boolean') {
    return null;
  }
  return {
    address: Address,
    totalStake: TotalStake,
    delegators: Delegators,
    commission: Number(Commission),
    active: Active,
  };
}

function rewardsFrom(value) {
  if (!Array.isArray(value)) return null;
  const rewards = [];
  for (const item of value) {
    if (item === null || typeof item !== 'object') return null;
    const {Address, Amount, Epoch} = item;
    if (typeof Address !== 'string' || typeof Amount !== 'bigint' || typeof Epoch !== 'bigint' ||
        Amount < 0n) {
      return null;
    }
    rewards.push({address: Address, amount: Amount, epoch: Epoch});
  }
  return rewards;
}

// The claimed rewards in an answer body: [{address, amount, epoch}] with
// BigInt amounts and epochs, or null when the body is not such an array.
function readRewards(text) {
  const parsed = parseExact(text);
  return parsed.ok ? rewardsFrom(parsed.value) : null;
}

// GET /status: {address, tokenSymbol, totalSupply, totalStake, validators,
// activeValidators, lastEpoch}, or null.
function readStatus(text) {
  const parsed = parseExact(text);
  if (!parsed.ok || !isObject(parsed.value) || !isObject(parsed.value.Token)) return null;
  const {Address, Token, TotalSupply, TotalStake, Validators, ActiveValidators, LastEpoch} =
      parsed.value;
  if (typeof Address !== 'string' || typeof Token.Symbol !== 'string' || !isAmount(TotalSupply) ||
      !isAmount(TotalStake) || !isAmount(Validators) || !isAmount(ActiveValidators) ||
      typeof LastEpoch !== 'bigint') {
    return null;
  }
  return {
    address: Address,
    tokenSymbol: Token.Symbol,
    totalSupply: TotalSupply,
    totalStake: TotalStake,
    validators: Validators,
    activeValidators: ActiveValidators,
    lastEpoch: LastEpoch,
  };
}

// GET /account: {address, balance, stake|null, validator|null, pending,
// pendingTotal}, or null.
function readAccount(text) {
  const parsed = parseExact(text);
  if (!parsed.ok || !isObject(parsed.value)) return null;
  const {Address, Balance, Stake, Validator, PendingRewards, PendingTotal} = parsed.value;
  const stake = Stake === null ? null : stakeFrom(Stake);
  const validator = Validator === null ? null : validatorFrom(Validator);
  const pending = rewardsFrom(PendingRewards);
  if (typeof Address !== 'string' || !isAmount(Balance) || (Stake !== null && stake === null) ||
      (Validator !== null && validator === null) || pending === null || !isAmount(PendingTotal)) {
    return null;
  }
  return {
    address: Address,
    balance: Balance,
    stake,
    validator,
    pending,
    pendingTotal: PendingTotal
  };
}

// GET /validators: {validators, next (an address or null)}, or null.
function readValidators(text) {
  const parsed = parseExact(text);
  if (!parsed.ok || !isObject(parsed.value) || !Array.isArray(parsed.value.Validators)) return null;
  const {Validators, Next} = parsed.value;
  const validators = Validators.map(validatorFrom);
  if (validators.includes(null) || (Next !== null && typeof Next !== 'string')) return null;
  return {validators, next: Next};
}

// How each kind of answer is read: {read, what} for those whose 200 body is
// JSON; `what` names the expected value in the error message.
const readers = {
  claim: {read: readRewards, what: 'a list of rewards', message: 'Rewards claimed'},
  status: {read: readStatus, what: 'the node status'},
  account: {read: readAccount, what: 'an account'},
  validators: {read: readValidators, what: 'a page of validators'},
};

// The node's message in an error answer: its body without the closing line
// feed, or the status when the body is empty.
function errorMessage(status, text) {
  const message = text.replace(/\r?\n$/, '');
  return message === '' ? 'HTTP status ' + status + ' without a message' : message;
}

// Sends `request` with `fetchImpl` and resolves to an outcome:
// {ok, status, text, message, value?}: `value` is the read answer of a
// claim (its rewards) or of a read. Never rejects.
async function send(request, fetchImpl = globalThis.fetch) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  const init = {method: request.method, cache: 'no-store', signal: abort.signal};
  if (request.body !== null) {
    init.headers = {'Content-Type': 'application/json'};
    init.body = request.body;
  }
  try {
    const response = await fetchImpl(request.url, init);
    const text = await response.text();
    const outcome = {ok: response.status === 200, status: response.status, text};
    if (!outcome.ok) return {...outcome, message: errorMessage(response.status, text)};
    const reader = readers[request.kind];
    if (reader === undefined) return {...outcome, message: text};
    const value = reader.read(text);
    if (value === null) {
      return {
        ...outcome,
        ok: false,
        message: 'The node answered with something other than ' + reader.what + '.'
      };
    }
    return {...outcome, message: reader.message ?? 'Read', value};
  } catch (error) {
    const why = abort.signal.aborted ? 'no answer within ' + timeoutMs / 1000 + ' s' :
                                       String(error.message || error);
    return {
      ok: false,
      status: 0,
      text: '',
      message: 'Could not reach the node at ' + request.url + ' (' + why +
          '). Is it running, and is the node URL right?',
    };
  } finally {
    clearTimeout(timer);
  }
}

relay.api = {
  parseBase,
  stakeRequest,
  unstakeRequest,
  claimRequest,
  statusRequest,
  accountRequest,
  validatorsRequest,
  readRewards,
  readStatus,
  readAccount,
  readValidators,
  send,
  timeoutMs
};
})((globalThis.Relay = globalThis.Relay || {}));
