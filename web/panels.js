// The console's read panels: the status line at the top (from /status,
// refreshed every few seconds), the Account panel and the Validators table
// (one page at a time). They only read: their requests go to no history,
// and each panel shows the answer to its latest request only.
(function(relay) {
'use strict';

const {parseBase, statusRequest, accountRequest, validatorsRequest, send} = relay.api;
const {el, setAnswer, rewardsTable} = relay.dom;

const statusEveryMs = 3000;
// Validators shown per page.
const pageSize = 10;

// Sends the read built by `build(base, ...args)` to the node URL typed in
// `nodeUrl` and hands the outcome to `show(outcome, ...args)`, unless a later
// call of the same reader has been made meanwhile, or its reads were
// forgotten. An unusable node URL is an outcome of its own.
function reader(nodeUrl, build, show) {
  let latest = 0;
  const read = async (...args) => {
    const mine = ++latest;
    const base = parseBase(nodeUrl.value);
    const outcome =
        base.ok ? await send(build(base.base, ...args)) : {ok: false, status: 0, ...base};
    if (mine === latest) show(outcome, ...args);
  };
  // The reads still open will not be shown.
  read.forget = () => {
    ++latest;
  };
  return read;
}

function statusText(s) {
  // Amounts are in the token's smallest unit, as everywhere on the page.
  return `Supply ${s.totalSupply} units of ${s.tokenSymbol} · Total stake ${s.totalStake} · ` +
      `Validators ${s.validators} (${s.activeValidators} active) · ` +
      `Last epoch paid: ${s.lastEpoch === 0n ? 'none yet' : s.lastEpoch}`;
}

function percent(fraction) {
  return `${Math.round(fraction * 1000) / 10} %`;
}

function validatorText(v) {
  return `total stake ${v.totalStake}, ${v.delegators} ` +
      `${v.delegators === 1n ? 'delegation' : 'delegations'}, commission ${
             percent(v.commission)}, ${v.active ? 'active' : 'inactive'}`;
}

// One "name: value" row of the account's list; `field` names it for tests.
function entry(field, name, ...value) {
  const dd = el('dd', null, null, ...value);
  dd.dataset.field = field;
  return [el('dt', null, name), dd];
}

function showAccount(box, outcome) {
  if (!outcome.ok) {
    setAnswer(box, 'error', el('p', 'headline', 'Not shown'), el('p', 'message', outcome.message));
    return;
  }
  const a = outcome.value;
  const stake = a.stake === null ? 'none' :
                                   `${a.stake.amount} as ${a.stake.type}` +
          (a.stake.type === 'validator' ? '' : ` to ${a.stake.target}`);
  const pending =
      a.pending.length === 0 ? el('span', null, 'none') : rewardsTable(a.pending, a.pendingTotal);
  setAnswer(
      box, 'ok', el('p', 'headline', a.address),
      el('dl', null, null, ...entry('balance', 'Balance', a.balance.toString()),
         ...entry('stake', 'Stake', stake),
         ...entry(
             'validator', 'Validator',
             a.validator === null ? 'not a validator' : validatorText(a.validator)),
         ...entry('pending', 'Pending rewards', pending),
         ...entry('pending-total', 'Pending total', a.pendingTotal.toString())));
}

function accountPanel(nodeUrl) {
  const form = document.getElementById('account-form');
  const field = form.elements.address;
  const box = document.getElementById('account-view');
  // Read through FormData, as the forms are: it makes the text well-formed
  // (a lone surrogate becomes U+FFFD), which the query's encoding needs.
  const load = reader(
      nodeUrl, (base) => accountRequest(base, new FormData(form).get('address')), (outcome) => {
        showAccount(box, outcome);
      });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (field.value === '') {
      load.forget();
      setAnswer(
          box, 'invalid', el('p', 'headline', 'Not shown'),
          el('p', 'message', 'Enter an address.'));
      return;
    }
    load();
  });
  // After a change made from the page: an empty field takes the address the
  // change was for, then the account shown is read again.
  return (address) => {
    if (field.value === '' && address) field.value = address;
    if (field.value !== '') load();
  };
}

function validatorsPanel(nodeUrl, stakeForm) {
  const rows = document.getElementById('validators-rows');
  const previous = document.getElementById('validators-previous');
  const next = document.getElementById('validators-next');
  const label = document.getElementById('validators-page');
  const message = document.getElementById('validators-message');
  // cursors[i] is the `after` of page i (null for the first page), known
  // for each page up to the one after the page shown.
  const cursors = [null];
  let page = 0;  // the page shown

  const delegateTo = (address) => {
    stakeForm.elements.target.value = address;
    stakeForm.querySelector('input[name=stakeType][value=delegator]').checked = true;
    stakeForm.elements.amount.focus();
  };
  // The answer for page `wanted`: only once it is shown does that page
  // become the one shown, so clicks made while a page loads count from the
  // page on screen.
  const show = (outcome, wanted) => {
    if (!outcome.ok) {
      previous.disabled = page === 0;
      next.disabled = true;
      message.textContent = outcome.message;
      rows.dataset.seq = String(Number(rows.dataset.seq ?? 0) + 1);
      return;
    }
    page = wanted;
    cursors[page + 1] = outcome.value.next;
    message.textContent = '';
    previous.disabled = page === 0;
    next.disabled = outcome.value.next === null;
    label.textContent = `Page ${page + 1}`;
    rows.replaceChildren(...outcome.value.validators.map((v) => {
      const button = el('button', 'secondary', 'Delegate');
      button.type = 'button';
      // Every row's button reads "Delegate"; its name says to whom, for a
      // screen reader that lists the page's buttons.
      button.setAttribute('aria-label', `Delegate to ${v.address}`);
      button.title = 'Fill the stake form\u2019s target with this validator';
      button.addEventListener('click', () => delegateTo(v.address));
      return el(
          'tr', null, null, el('td', 'address', v.address),
          el('td', 'number', v.totalStake.toString()), el('td', 'number', v.delegators.toString()),
          el('td', null, v.active ? 'yes' : 'no'), el('td', null, null, button));
    }));
    rows.dataset.seq = String(Number(rows.dataset.seq ?? 0) + 1);
  };
  const read =
      reader(nodeUrl, (base, wanted) => validatorsRequest(base, cursors[wanted], pageSize), show);
  const load = () => read(page);
  next.addEventListener('click', () => read(page + 1));
  previous.addEventListener('click', () => read(Math.max(0, page - 1)));
  document.getElementById('validators-refresh').addEventListener('click', load);
  load();
  return load;
}

function statusLine(nodeUrl) {
  const line = document.getElementById('status-line');
  const load = reader(nodeUrl, statusRequest, (outcome) => {
    line.dataset.state = outcome.ok ? 'ok' : 'error';
    const text =
        outcome.ok ? statusText(outcome.value) : 'Node status unavailable: ' + outcome.message;
    // The line is a live region: rewritten with the same text, a screen
    // reader would read it out again after every poll.
    if (line.textContent !== text) line.textContent = text;
  });
  // The next poll starts a while after the last one has settled, so a slow
  // or silent node never has more than one of them open, and each of its
  // answers, even a late one or a time-out, is shown.
  const poll = async () => {
    try {
      await load();
    } finally {
      setTimeout(poll, statusEveryMs);
    }
  };
  poll();
  return load;
}

// Starts the panels; the returned refreshAfterChange(address) reads them
// all again after a stake, withdrawal or claim of `address`.
function start(nodeUrl, stakeForm) {
  const status = statusLine(nodeUrl);
  const account = accountPanel(nodeUrl);
  const validators = validatorsPanel(nodeUrl, stakeForm);
  return {
    refreshAfterChange(address) {
      status();
      account(address);
      validators();
    },
  };
}

relay.panels = {
  start,
  pageSize
};
})((globalThis.Relay = globalThis.Relay || {}));
