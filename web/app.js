// The page of the staking console: wires the three forms to the node's API,
// shows each answer beside its form and keeps a history of the exchanges.
// Everything the node returns reaches the page as text nodes only.
(function(relay) {
'use strict';

const {stakeRequest, unstakeRequest, claimRequest, send} = relay.api;

// The history keeps the latest exchanges only, so a long session does not
// grow the page without bound.
const historyLimit = 100;

let answerCount = 0;

// An element with text content only (never markup) and optional children.
function el(tag, className, text, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  node.append(...children);
  return node;
}

function setAnswer(box, state, ...children) {
  box.replaceChildren(...children);
  box.dataset.state = state;
  box.dataset.seq = String(++answerCount);
}

function rewardsTable(rewards) {
  const body = el('tbody', null, null);
  let total = 0n;
  for (const reward of rewards) {
    total += reward.amount;
    body.append(
        el(
            'tr',
            null,
            null,
            el('td', 'address', reward.address),
            el('td', 'number', reward.amount.toString()),
            el('td', 'number', reward.epoch.toString()),
            ),
    );
  }
  const head =
      el('tr', null, null, el('th', null, 'Address'), el('th', null, 'Amount'),
         el('th', null, 'Epoch'));
  const foot =
      el('tr', null, null, el('th', null, 'Total'), el('td', 'number total', total.toString()),
         el('td'));
  return el(
      'table', 'rewards', null, el('thead', null, null, head), body, el('tfoot', null, null, foot));
}

function showOutcome(box, request, outcome) {
  if (!outcome.ok) {
    const where =
        outcome.status === 0 ? 'No answer' : 'Rejected by the node (HTTP ' + outcome.status + ')';
    setAnswer(box, 'error', el('p', 'headline', where), el('p', 'message', outcome.message));
    return;
  }
  if (outcome.rewards) {
    const count = outcome.rewards.length;
    const headline =
        `Claimed ${count} ${count === 1 ? 'reward' : 'rewards'} for ${request.address}`;
    setAnswer(box, 'ok', el('p', 'headline', headline), rewardsTable(outcome.rewards));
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

function wire(form, build, nodeUrl, history) {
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
  });
}

function start() {
  const nodeUrl = document.getElementById('node-url');
  const history = document.getElementById('history');
  wire(document.getElementById('stake-form'), stakeRequest, nodeUrl, history);
  wire(document.getElementById('unstake-form'), unstakeRequest, nodeUrl, history);
  wire(document.getElementById('claim-form'), claimRequest, nodeUrl, history);
  document.getElementById('clear-history')
      .addEventListener('click', () => history.replaceChildren());
  document.body.dataset.ready = 'true';
}

start();
})(globalThis.Relay);
