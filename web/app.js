// The page of the staking console: wires the three forms to the node's API,
// shows each answer beside its form and keeps a history of the exchanges,
// and starts the read panels, which it refreshes after each change made
// here. Everything the node returns reaches the page as text nodes only.
(function(relay) {
'use strict';

const {stakeRequest, unstakeRequest, claimRequest, send} = relay.api;
const {el, setAnswer, rewardsTable} = relay.dom;

// The history keeps the latest exchanges only, so a long session does not
// grow the page without bound.
const historyLimit = 100;

function showOutcome(box, request, outcome) {
  if (!outcome.ok) {
    // A 200 that is not ok is an answer the page could not read, not a refusal.
    const where = outcome.status === 0 ? 'No answer' :
        outcome.status === 200         ? 'Unreadable answer from the node (HTTP 200)' :
                                         'Rejected by the node (HTTP ' + outcome.status + ')';
    setAnswer(box, 'error', el('p', 'headline', where), el('p', 'message', outcome.message));
    return;
  }
  if (request.kind === 'claim') {
    const count = outcome.value.length;
    const headline =
        `Claimed ${count} ${count === 1 ? 'reward' : 'rewards'} for ${request.address}`;
    setAnswer(box, 'ok', el('p', 'headline', headline), rewardsTable(outcome.value));
    return;
  }
  setAnswer(
      box, 'ok', el('p', 'headline', outcome.message), el('p', 'detail', request.summary + '.'));
}

function addHistory(list, request, outcome, sentAt) {
  const answer = outcome.status === 0 ? outcome.message :
                                        outcome.status + ' ' + outcome.text.replace(/\n$/, '');
  const item = el(
      'li',
      outcome.ok ? 'ok' : 'error',
      null,
      el('div', 'when', sentAt.toLocaleTimeString()),
      el('div', 'sent', request.method + ' ' + request.url),
  );
  if (request.body !== null) item.append(el('pre', 'body', request.body));
  item.append(el('pre', 'reply', answer));
  item.dataset.status = String(outcome.status);
  list.prepend(item);
  while (list.children.length > historyLimit) list.lastElementChild.remove();
}

// `done(request)` runs after each request sent, whatever its answer.
function wire(form, build, nodeUrl, history, done) {
  const box = form.querySelector('.answer');
  const button = form.querySelector('button[type=submit]');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = Object.fromEntries(new FormData(form));
    const built = build(nodeUrl.value, fields);
    if (!built.ok) {
      setAnswer(box, 'invalid', el('p', 'headline', 'Not sent'), el('p', 'message', built.message));
      return;
    }
    button.disabled = true;
    setAnswer(box, 'pending', el('p', 'headline', 'Sending…'));
    const sentAt = new Date();
    const outcome = await send(built.request);
    button.disabled = false;
    showOutcome(box, built.request, outcome);
    addHistory(history, built.request, outcome, sentAt);
    done(built.request);
  });
}

function start() {
  const nodeUrl = document.getElementById('node-url');
  const history = document.getElementById('history');
  const stakeForm = document.getElementById('stake-form');
  const panels = relay.panels.start(nodeUrl, stakeForm);
  const changed = (request) => panels.refreshAfterChange(request.address);
  wire(stakeForm, stakeRequest, nodeUrl, history, changed);
  wire(document.getElementById('unstake-form'), unstakeRequest, nodeUrl, history, changed);
  wire(document.getElementById('claim-form'), claimRequest, nodeUrl, history, changed);
  document.getElementById('clear-history')
      .addEventListener('click', () => history.replaceChildren());
  document.body.dataset.ready = 'true';
}

start();
})(globalThis.Relay);
