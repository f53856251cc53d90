// How the browser suite works the console page: fill and submit a form, wait
// for its answer, and read back the rewards table and the history.
import {isDeepStrictEqual} from 'node:util';

export function expectEqual(actual, expected, what) {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Opens the console in a new page of `browser`; uncaught errors and console
// errors of the page are collected into `errors`.
export async function openConsole(browser, url, errors) {
  const page = await browser.newPage({viewport: {width: 1180, height: 900}});
  page.on('pageerror', (error) => errors.push(`${url}: ${error.message}`));
  page.on('console', (message) => {
    // A refused connection is logged by the browser itself; the page reports it.
    if (message.type() === 'error' &&
        !/ERR_CONNECTION_REFUSED|status of 400/.test(message.text())) {
      errors.push(`${url}: ${message.text()}`);
    }
  });
  await page.goto(url);
  await page.waitForSelector('body[data-ready=true]');
  return page;
}

// Fills the fields of the form `formId` (the stake type by its radio button),
// submits it and waits for the answer beside it: {state, text}.
export async function submit(page, formId, fields) {
  const form = page.locator(`#${formId}`);
  for (const [name, value] of Object.entries(fields)) {
    if (name === 'stakeType') {
      await form.locator(`input[name=stakeType][value=${value}]`).check();
    } else {
      await form.locator(`[name=${name}]`).fill(value);
    }
  }
  const box = form.locator('.answer');
  const before = (await box.getAttribute('data-seq')) ?? '';
  await form.locator('button[type=submit]').click();
  await page.waitForFunction(
      ([element, seq]) => element.dataset.seq !== seq && element.dataset.state !== 'pending',
      [await box.elementHandle(), before],
  );
  return {state: await box.getAttribute('data-state'), text: await box.innerText()};
}

// The rewards table of the claim answer: its rows as text and its total.
export async function rewardsIn(page) {
  const rows =
      await page.locator('#claim-answer table.rewards tbody tr')
          .evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((cell) => cell.textContent)));
  const total = await page.locator('#claim-answer table.rewards tfoot .total').textContent();
  return {rows, total};
}

// The history entries, newest first: {status, sent, body, answer}.
export async function historyOf(page) {
  return page.locator('#history li')
      .evaluateAll(
          (items) => items.map((li) => ({
                                 status: li.dataset.status,
                                 sent: li.querySelector('.sent').textContent,
                                 body: li.querySelector('.body')?.textContent ?? null,
                                 answer: li.querySelector('.reply').textContent,
                               })),
      );
}

// What the Account panel shows: {address, balance, stake, validator, pending
// (rows as text), pendingTotal}, or {state, text} when it shows no account.
export async function accountIn(page) {
  return page.locator('#account-view').evaluate((box) => {
    if (box.dataset.state !== 'ok')
      return {state: box.dataset.state ?? null, text: box.textContent};
    const field = (name) => box.querySelector(`[data-field=${name}]`);
    return {
      address: box.querySelector('.headline').textContent,
      balance: field('balance').textContent,
      stake: field('stake').textContent,
      validator: field('validator').textContent,
      pending: [...field('pending').querySelectorAll('tbody tr')].map(
          (tr) => [...tr.cells].map((cell) => cell.textContent)),
      pendingTotal: field('pending-total').textContent,
    };
  });
}

// What the Validators table shows: {page, rows: [[address, total stake,
// delegations, active]], previous, next (whether those buttons work)}.
export async function validatorsIn(page) {
  return page.evaluate(() => ({
                         page: document.getElementById('validators-page').textContent,
                         rows: [...document.querySelectorAll('#validators-rows tr')].map(
                             (tr) => [...tr.cells].slice(0, 4).map((cell) => cell.textContent)),
                         previous: !document.getElementById('validators-previous').disabled,
                         next: !document.getElementById('validators-next').disabled,
                       }));
}

// Reads with `read()` until it gives `expected` (deep equality) or
// `timeoutMs` passes, then checks the last reading.
export async function eventually(read, expected, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let actual = await read();
  while (!isDeepStrictEqual(actual, expected) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    actual = await read();
  }
  expectEqual(actual, expected, what);
}
