// Building the console's elements: text reaches the page through textContent
// only, never as markup, so nothing the node returns can add elements.
(function(relay) {
'use strict';

// An element with text content only (never markup) and optional children.
function el(tag, className, text, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  node.append(...children);
  return node;
}

// Replaces what `box` shows and marks it with `state` and a new sequence
// number, so a reader of the page can tell one answer from the next.
let answerCount = 0;
function setAnswer(box, state, ...children) {
  box.replaceChildren(...children);
  box.dataset.state = state;
  box.dataset.seq = String(++answerCount);
}

// A table of rewards with their total: `total` when given (the node's own
// sum), else the sum of the amounts.
function rewardsTable(rewards, total = rewards.reduce((sum, r) => sum + r.amount, 0n)) {
  const body = el('tbody', null, null);
  for (const reward of rewards) {
    body.append(el(
        'tr', null, null, el('td', 'address', reward.address),
        el('td', 'number', reward.amount.toString()), el('td', 'number', reward.epoch.toString())));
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

relay.dom = {
  el,
  setAnswer,
  rewardsTable
};
})((globalThis.Relay = globalThis.Relay || {}));
