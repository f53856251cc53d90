// Drives the staking console in headless Chromium against the built node:
// the page is served by a static server on another port, so every call is
// cross-origin and each POST needs the node's answer to a CORS preflight.
// The scenario runs before and after the node's one reward distribution
// (10 s after its start) and checks the exact amounts the page shows, in
// the answers and in the read panels (status line, account, validators).
import {mkdirSync} from 'node:fs';
import path from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {chromium} from 'playwright-core';

import {accountIn, eventually, expectEqual, historyOf, openConsole, rewardsIn, submit, validatorsIn} from './console-page.mjs';
import {closedPort, sleep, startNode, startStaticServer, waitUntil} from './processes.mjs';
import {run, test} from './runner.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = process.env.RELAY_BINARY || path.join(repo, 'build/relay-chain');
const artifacts = process.env.RELAY_ARTIFACTS || path.join(repo, 'build/artifacts');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const nodeUrl = 'http://localhost:8080';
const validator = 'validator-vera';
// Markup, an ampersand, a plus and blanks: shown as text, sent intact in the query.
const delegator = '<b>dora</b> & co+1';

let staticServer;
let browser;
let node;
let page;
const scriptErrors = [];

test('the console loads from a static server before the node starts', async () => {
  staticServer = await startStaticServer(path.join(repo, 'web'));
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-quic',
      '--no-first-run',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  page = await openConsole(browser, `${staticServer.url}/index.html`, scriptErrors);
  expectEqual(await page.inputValue('#node-url'), nodeUrl, 'default node URL');
  node = await startNode(binary);
});

test('stakes, delegates, withdraws and claims the exact rewards', async () => {
  const preflights = [];
  const cdp = await page.context().newCDPSession(page);
  cdp.on('Network.responseReceived', (event) => {
    if (event.type === 'Preflight')
      preflights.push(`${event.response.status} ${event.response.url}`);
  });
  await cdp.send('Network.enable');

  const steps = [
    [
      'stake-form', {address: validator, stakeType: 'validator', target: '', amount: '1000'}, 'ok',
      'Stake successful'
    ],
    [
      'stake-form', {address: delegator, stakeType: 'delegator', target: validator, amount: '500'},
      'ok', 'Stake successful'
    ],
    [
      'stake-form', {address: 'walt', stakeType: 'validator', target: '', amount: '999'}, 'error',
      'minimum validator stake is 1000 VoderA'
    ],
    ['unstake-form', {address: delegator, amount: '1000'}, 'error', 'insufficient stake'],
    ['unstake-form', {address: delegator, amount: '200'}, 'ok', 'Unstake successful'],
  ];
  for (const [form, fields, state, text] of steps) {
    const answer = await submit(page, form, fields);
    expectEqual(answer.state, state, `${form} ${JSON.stringify(fields)}`);
    if (!answer.text.includes(text))
      throw new Error(`answer ${JSON.stringify(answer.text)} lacks "${text}"`);
  }
  if (node.log().includes('Distributing rewards for epoch 1...')) {
    throw new Error(
        'the distribution ran before the stakes were made; the machine is too slow for this test');
  }
  // The account panel took the address of the first stake made from the
  // page and was read again after each later change.
  const vera = (pending, balance) => ({
    address: validator,
    balance,
    stake: '1000 as validator',
    validator: 'total stake 1300, 1 delegation, commission 10 %, active',
    pending: pending.map((amount) => [validator, amount, '1']),
    pendingTotal: pending.length ? pending[0] : '0',
  });
  await eventually(() => accountIn(page), vera([], '0'), 'account panel after the stakes');
  // The browser may reuse a preflight for a few seconds, so each POST route
  // shows at least one, and every one was answered 200.
  expectEqual(
      [...new Set(preflights)].sort(),
      [`200 ${nodeUrl}/stake`, `200 ${nodeUrl}/unstake`],
      'CORS preflights seen',
  );
  await cdp.detach();

  await waitUntil(() => node.log().includes('Global Rewards:'), 20000, 'the reward distribution');
  // Totals at the distribution: node 1000 + validator 1000 + delegation 300
  // (500 less 200 withdrawn) = 2300, new tokens trunc(2300 * 0.05) = 115.
  // Validator: trunc(0.9 * (1300 * 115 / 2300)) = trunc(58.5) = 58. The
  // delegator is paid on its recorded 500: trunc(500 * 115 / 2300 * 0.1) = 2.
  await eventually(
      async () => (await page.textContent('#status-line')).includes('Last epoch paid: 1'), true,
      'status line after the distribution', 8000);
  await page.click('#account-form button[type=submit]');
  await eventually(
      () => accountIn(page), vera(['58'], '58'), 'account panel after the distribution');

  let answer = await submit(page, 'claim-form', {address: delegator});
  expectEqual(answer.state, 'ok', 'delegator claim');
  expectEqual(
      await rewardsIn(page), {rows: [[delegator, '2', '1']], total: '2'}, 'delegator rewards');
  expectEqual(await page.locator('#claim-answer b').count(), 0, 'markup elements from the node');

  answer = await submit(page, 'claim-form', {address: delegator});
  expectEqual(answer.state, 'error', 'second claim');
  if (!answer.text.includes('no rewards available'))
    throw new Error(`second claim answered ${answer.text}`);

  answer = await submit(page, 'claim-form', {address: validator});
  expectEqual(answer.state, 'ok', 'validator claim');
  expectEqual(
      await rewardsIn(page), {rows: [[validator, '58', '1']], total: '58'}, 'validator rewards');
  await eventually(() => accountIn(page), vera([], '58'), 'account panel after the claim');

  const history = await historyOf(page);
  expectEqual(
      history.map((entry) => entry.status),
      ['200', '400', '200', '200', '400', '400', '200', '200'],
      'history statuses, newest first',
  );
  expectEqual(history[0].sent, `GET ${nodeUrl}/claim-rewards?address=${validator}`, 'newest entry');
  expectEqual(
      history[6].sent + ' ' + history[6].body,
      `POST ${
          nodeUrl}/stake {"address":"<b>dora</b> & co+1","target":"validator-vera","amount":500,"stakeType":"delegator"}`,
      'delegation entry',
  );
  expectEqual(history[5].answer, '400 minimum validator stake is 1000 VoderA', 'error entry');
});

test('lists the validators a page at a time and fills the delegation target', async () => {
  // Ten more validators, staked beside the page: with the node's own and
  // validator-vera that makes a page of 10 and one of 2.
  const names = Array.from({length: 10}, (_, i) => `val-0${i}`);
  for (const address of names) {
    const reply = await fetch(`${nodeUrl}/stake`, {
      method: 'POST',
      body: JSON.stringify({address, target: '', amount: 1000, stakeType: 'validator'}),
    });
    expectEqual(reply.status, 200, `stake of ${address}`);
  }
  const nodeAddress = /Minting 10000 tokens to ([0-9a-f]+)\n/.exec(node.log())[1];
  const row = (address, total) => [address, total, address === validator ? '1' : '0', 'yes'];
  await page.click('#validators-refresh');
  await eventually(
      () => validatorsIn(page), {
        page: 'Page 1',
        rows: [row(nodeAddress, '1000'), ...names.slice(0, 9).map((a) => row(a, '1000'))],
        previous: false,
        next: true,
      },
      'first page of validators');
  await page.click('#validators-next');
  const second = {
    page: 'Page 2',
    rows: [row('val-09', '1000'), row(validator, '1300')],
    previous: true,
    next: false,
  };
  await eventually(() => validatorsIn(page), second, 'second page of validators');

  await page.getByRole('button', {name: `Delegate to ${validator}`, exact: true}).click();
  expectEqual(
      [
        await page.inputValue('#stake-form [name=target]'),
        await page.isChecked('#stake-form input[name=stakeType][value=delegator]'),
      ],
      [validator, true], 'stake form after Delegate');
  await page.click('#validators-previous');
  await eventually(
      async () => (await validatorsIn(page)).rows[0], row(nodeAddress, '1000'),
      'back on the first page');
  await page.click('#validators-next');
  await eventually(() => validatorsIn(page), second, 'the second page again');
});

test('amounts are checked in the page and sent without rounding', async () => {
  const second = await openConsole(browser, `${staticServer.url}/index.html`, scriptErrors);
  const sent = [];
  // The page's own reads (status line, panels) go on beside the forms.
  const stakes = `${nodeUrl}/stake`;
  second.on('request', (request) => request.url().startsWith(stakes) && sent.push(request.url()));
  for (const amount
           of ['', '12.5', '-1', '+5', '1e3', '0x10', '١٢', '18446744073709551616',
               '99999999999999999999999']) {
    const answer =
        await submit(second, 'stake-form', {address: 'max', stakeType: 'validator', amount});
    expectEqual(answer.state, 'invalid', `amount ${JSON.stringify(amount)}`);
  }
  expectEqual(sent.length, 0, 'requests sent for invalid amounts');
  expectEqual((await historyOf(second)).length, 0, 'history entries for invalid amounts');

  // 2^64 - 1 survives only if no float is involved: rounded, it becomes 2^64,
  // which the node rejects as an invalid body.
  const max = '18446744073709551615';
  const steps = [
    ['stake-form', {address: 'max', stakeType: 'validator', amount: ` 000${max} `}, 'ok'],
    ['unstake-form', {address: 'max', amount: max}, 'ok'],
    ['unstake-form', {address: 'max', amount: '1'}, 'error'],
  ];
  for (const [form, fields, state] of steps) {
    expectEqual(
        (await submit(second, form, fields)).state, state, `${form} ${JSON.stringify(fields)}`);
  }
  const history = await historyOf(second);
  expectEqual(
      history[2].body, `{"address":"max","target":"","amount":${max},"stakeType":"validator"}`,
      'body sent');
  expectEqual(history[0].answer, '400 insufficient stake', 'withdrawal past the stake');
  await second.close();
});

test('reports a node that does not answer and refuses a bad node URL', async () => {
  const third = await openConsole(browser, `${staticServer.url}/index.html`, scriptErrors);
  const closed = `http://127.0.0.1:${await closedPort()}`;
  const cases = [
    // Nothing listens there: the fetch fails and the page says so.
    [closed, 'error', `Could not reach the node at ${closed}/claim-rewards`],
    ['localhost:8080', 'invalid', 'must be an http:// or https:// URL'],
    ['not a url', 'invalid', 'not a valid URL'],
    // An empty query or fragment would end up in every request's path.
    ['http://127.0.0.1:8080/?', 'invalid', 'without ? or #'],
    ['http://127.0.0.1:8080#', 'invalid', 'without ? or #'],
    // A trailing slash must not make //claim-rewards (the node would redirect
    // without CORS headers, and the browser would refuse the answer).
    ['http://127.0.0.1:8080/', 'error', 'no rewards available'],
    // Nor a trailing backslash, which the browser's URL reads as a slash.
    ['http://127.0.0.1:8080\\', 'error', 'no rewards available'],
  ];
  for (const [url, state, text] of cases) {
    await third.fill('#node-url', url);
    const answer = await submit(third, 'claim-form', {address: 'nobody'});
    expectEqual(answer.state, state, `node URL ${url}`);
    if (!answer.text.includes(text))
      throw new Error(`node URL ${url}: answer ${JSON.stringify(answer.text)}`);
  }
  expectEqual(
      (await historyOf(third)).map((entry) => entry.status),
      ['400', '400', '0'],
      'history of the three requests sent',
  );
  // A 200 whose body is no list of rewards was read, not refused.
  await third.route(`${nodeUrl}/claim-rewards?*`, (route) => route.fulfill({
    status: 200,
    headers: {'Access-Control-Allow-Origin': '*'},
    body: '<html>not rewards</html>',
  }));
  await third.fill('#node-url', nodeUrl);
  const unreadable = await submit(third, 'claim-form', {address: 'nobody'});
  expectEqual(unreadable.state, 'error', 'an unreadable 200');
  for (const text of ['Unreadable answer from the node (HTTP 200)', 'something other than']) {
    if (!unreadable.text.includes(text))
      throw new Error(`an unreadable 200: answer ${JSON.stringify(unreadable.text)}`);
  }
  await third.close();
});

test('works opened as a file', async () => {
  const fromFile = await openConsole(
      browser, pathToFileURL(path.join(repo, 'web/index.html')).href, scriptErrors);
  let answer = await submit(fromFile, 'claim-form', {address: 'nobody'});
  expectEqual(
      [answer.state, answer.text.includes('no rewards available')], ['error', true],
      'claim from a file');
  answer = await submit(
      fromFile, 'stake-form', {address: 'filed', stakeType: 'validator', amount: '1000'});
  expectEqual(answer.state, 'ok', 'stake from a file');
  await fromFile.close();
});

// Answers of the node held back in the browser: each read panel shows the
// answer to the last thing asked of it, and a poll never piles up.
test('a slow node: no piled-up polls, no misnumbered page, no stale account', async () => {
  const slow = await openConsole(browser, `${staticServer.url}/index.html`, scriptErrors);
  const late = (ms) => async (route) => {
    await sleep(ms);
    await route.continue().catch(() => {});
  };
  // Status answers take longer than the 3 s between polls.
  // Counted from here on: the page's first read may still be under way.
  const open = new Set();
  let mostOpen = 0;
  slow.on('request', (request) => {
    if (request.url() !== `${nodeUrl}/status`) return;
    open.add(request);
    mostOpen = Math.max(mostOpen, open.size);
  });
  const settled = (request) => open.delete(request);
  slow.on('requestfinished', settled);
  slow.on('requestfailed', settled);
  // The supply they carry is marked, so the line shows whether a late one
  // got through.
  await slow.route(`${nodeUrl}/status`, async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace(/"TotalSupply":\d+/, '"TotalSupply":777');
    await sleep(4000);
    await route.fulfill({response, body}).catch(() => {});
  });
  // Long enough that the second Next below lands while the second page
  // still loads, however slowly the browser takes the clicks.
  await slow.route(`${nodeUrl}/validators?*`, late(1500));
  await slow.route(`${nodeUrl}/account?*`, late(1000));

  // Next twice while the second page loads: the second page, numbered so.
  const listed = JSON.parse(await (await fetch(`${nodeUrl}/validators?limit=20`)).text());
  const addresses = listed.Validators.map((v) => v.Address);
  const shown = async () => {
    const v = await validatorsIn(slow);
    return [v.page, v.rows.map((row) => row[0])];
  };
  await eventually(shown, ['Page 1', addresses.slice(0, 10)], 'first page');
  await slow.click('#validators-next');
  await slow.waitForTimeout(100);
  await slow.click('#validators-next');
  await eventually(shown, ['Page 2', addresses.slice(10, 20)], 'after Next, Next');
  await slow.click('#validators-previous');
  await eventually(shown, ['Page 1', addresses.slice(0, 10)], 'back on the first page');

  // An address cleared while the read of the last one is under way.
  await slow.fill('#account-form [name=address]', validator);
  await slow.click('#account-form button[type=submit]');
  await slow.fill('#account-form [name=address]', '');
  await slow.click('#account-form button[type=submit]');
  await slow.waitForTimeout(1500);
  expectEqual((await accountIn(slow)).state, 'invalid', 'account panel after clearing');
  // A lone surrogate, as a paste can bring, is read as U+FFFD.
  await slow.evaluate(() => {
    document.querySelector('#account-form [name=address]').value = 'lone\ud800';
  });
  await slow.click('#account-form button[type=submit]');
  await eventually(
      async () => (await accountIn(slow)).address, 'lone\ufffd', 'account of a lone surrogate');

  // By now the status line shows a late answer; only one poll was ever open.
  await eventually(
      async () => (await slow.textContent('#status-line')).startsWith('Supply 777 units of QMR '),
      true, 'status line from a late answer', 8000);
  expectEqual(mostOpen, 1, 'status requests open at once');
  await slow.close();
});

test('the page modules read exact numbers and reject malformed answers', async () => {
  const results = await page.evaluate(() => {
    const {parseExact} = globalThis.Relay.json;
    const {readRewards} = globalThis.Relay.api;
    const show = (rewards) =>
        rewards && rewards.map((r) => `${r.address}|${r.amount}|${r.epoch}`).join(',');
    const deep = '['.repeat(100) + ']'.repeat(100);
    return {
      exact: show(readRewards(
          '[{"Address":"a\\u003cb","Amount":18446744073709551615,"Epoch":-9223372036854775808}]\n')),
      empty: show(readRewards('[]')),
      malformed: [
        '{"Address":"a","Amount":1,"Epoch":1}',
        '[{"Address":1,"Amount":1,"Epoch":1}]',
        '[{"Address":"a","Amount":1.5,"Epoch":1}]',
        '[{"Address":"a","Amount":-1,"Epoch":1}]',
        '[{"Address":"a","Amount":"1","Epoch":1}]',
        '[{"Address":"a","Amount":1}]',
        '[{"Address":"a","Amount":1,"Epoch":1}] x',
        '[{"Address":"a","Amount":01,"Epoch":1}]',
        '[{"Address":"a\u0001","Amount":1,"Epoch":1}]',
        '[null]',
        deep,
        '',
      ].map((text) => readRewards(text)),
      prototype:
          Object.getPrototypeOf(parseExact('{"__proto__":{"x":1}}').value) === Object.prototype,
    };
  });
  expectEqual(results.exact, 'a<b|18446744073709551615|-9223372036854775808', 'exact reading');
  expectEqual(results.empty, '', 'empty list');
  expectEqual(results.malformed, new Array(12).fill(null), 'malformed answers');
  expectEqual(results.prototype, true, '__proto__ member stays a plain member');
});

test('no script errors in any page', async () => {
  expectEqual(scriptErrors, [], 'script errors');
});

await run('browser', async () => {
  if (page) {
    mkdirSync(artifacts, {recursive: true});
    await page.screenshot({path: path.join(artifacts, 'console.png'), fullPage: true});
    console.log(`screenshot: ${path.join(artifacts, 'console.png')}`);
  }
  await browser?.close();
  await node?.stop();
  await staticServer?.stop();
});
