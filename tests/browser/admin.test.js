// Walks the hub's administration pages in a real browser: first sign-in with the generated
// password, a network and its peers, editing, a node's registration and the peer's New API key
// and Reset registration, the link matrix of the nodes' reports, the hosts listing, error
// answers, the password change and signing out and in again; then a full network's link matrix.
//
//   node admin.test.js HUB_BINARY BUILD_DIR
//
// Chromium is $CHROMIUM or the first of chromium, chromium-browser on PATH. The hub runs on
// 127.0.0.1 with a free port and a fresh root directory under $ZARN_TEST_TMPDIR (or the system's
// temporary directory); both are removed however the test ends.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { chromium } = require('playwright-core');

const [hubBinary, buildDir] = process.argv.slice(2);
if (!hubBinary || !buildDir) {
  console.error('usage: node admin.test.js HUB_BINARY BUILD_DIR');
  process.exit(2);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {}
    }
  }
  throw new Error('chromium not found on PATH and $CHROMIUM not set (scripts/setup installs it)');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// startHub runs the hub and resolves once it accepts connections. Its standard error is kept in
// hub.log. Where setpriv exists, the kernel kills the hub if this process dies without cleaning up.
async function startHub(rootDir, port) {
  const args = ['-root-dir', rootDir, '-listen', `127.0.0.1:${port}`, '-insecure'];
  const setpriv = '/usr/bin/setpriv';
  const proc = fs.existsSync(setpriv)
    ? spawn(setpriv, ['--pdeathsig', 'KILL', hubBinary, ...args], { stdio: ['ignore', 'ignore', 'pipe'] })
    : spawn(hubBinary, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const hub = { proc, log: '', exited: null };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => { hub.log += chunk; });
  proc.on('exit', (code, signal) => { hub.exited = { code, signal }; });

  const deadline = Date.now() + 15000;
  for (;;) {
    if (hub.exited) throw new Error(`hub exited at start: ${JSON.stringify(hub.exited)}\n${hub.log}`);
    if (await canConnect(port)) return hub;
    if (Date.now() > deadline) throw new Error(`hub did not listen within 15 s\n${hub.log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

// submit clicks a control that loads a new page and returns the main response of that page
// (after any redirects).
async function submit(page, locator) {
  const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), locator.click()]);
  return response;
}

async function headings(page) {
  return (await page.locator('h1, h2, h3').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
}

// defList reads the page's own def-list table (not one of a section such as the peer's node) as
// a map from label to value; nodeList reads the node section's.
async function defList(page, table = 'main > table.def-list') {
  const rows = await page.locator(`${table} tr`).evaluateAll((trs) =>
    trs.map((tr) => Array.from(tr.cells, (c) => c.textContent.trim())));
  return Object.fromEntries(rows);
}

async function nodeList(page) {
  return defList(page, '#node table.def-list');
}

async function bodyText(page) {
  return (await page.locator('body').innerText()).trim();
}

// walkPages is the administrator's session, from the first sign-in to signing in again with a
// changed password.
async function walkPages(browser, base, rootDir, hub) {
  const pwFile = path.join(rootDir, 'initial-password');
  const firstPassword = fs.readFileSync(pwFile, 'utf8').trim();
  assert.match(firstPassword, /^\S{32}$/);
  assert.ok(hub.log.split('\n')[0].includes(pwFile), `first log line names ${pwFile}: ${hub.log}`);

  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  const page = await context.newPage();
  // The pages' content policy must not block anything they use.
  const refused = [];
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) refused.push(msg.text());
  });
  const label = (text) => page.getByLabel(text, { exact: true });
  const button = (name) => page.getByRole('button', { name, exact: true });
  const link = (name) => page.getByRole('link', { name, exact: true });

  // Signed out, every page leads to the sign-in form, and there is no navigation line.
  await page.goto(`${base}/admin/network/list/`);
  assert.equal(page.url(), `${base}/sign-in/`);
  assert.equal(await page.title(), 'ZARN Hub');
  assert.deepEqual(await headings(page), ['ZARN', 'Sign In']);
  assert.equal(await link('Sign out').count(), 0);

  await label('Password').fill('not the password');
  let resp = await submit(page, button('Submit'));
  assert.equal(resp.status(), 500);
  assert.equal(await bodyText(page), 'not authorized');

  await page.goto(`${base}/sign-in/`);
  await label('Password').fill(firstPassword);
  await submit(page, button('Submit'));
  assert.equal(page.url(), `${base}/admin/network/list/`);
  assert.deepEqual(await headings(page), ['ZARN', 'Networks', 'Settings']);
  assert.match(await bodyText(page), /No networks\./);

  // A network: the list's Create link, the form, and the new network's page.
  await submit(page, link('Create'));
  assert.deepEqual(await headings(page), ['ZARN', 'Create Network']);
  await label('Name').fill('home');
  await label('Network /24').fill('10.51.50.0');
  await submit(page, button('Save'));
  const viewURL = new URL(page.url());
  assert.equal(viewURL.pathname, '/admin/network/view/');
  const networkID = viewURL.searchParams.get('NetworkID');
  assert.match(networkID, /^\d+$/);
  assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'Peers']);
  assert.deepEqual(await defList(page), { Network: '10.51.50.0/24' });
  assert.match(await bodyText(page), /No peers\./);

  // Two peers, the second with a lower address byte, so that the listings must sort them.
  const createPeer = async (ip, name, publicIP, relay) => {
    await page.goto(`${base}/admin/network/view/?NetworkID=${networkID}`);
    await submit(page, link('Create'));
    assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'New Peer']);
    assert.equal(await label('Port').inputValue(), '456');
    await label('IP').fill(String(ip));
    await label('Name').fill(name);
    await label('Public IP').fill(publicIP);
    if (relay) await label('Relay').check();
    return submit(page, button('Save'));
  };
  await createPeer(7, 'db', '', false);
  const peerURL = new URL(page.url());
  assert.equal(peerURL.pathname, '/admin/peer/view/');
  assert.equal(peerURL.searchParams.get('NetworkID'), networkID);
  assert.equal(peerURL.searchParams.get('PeerIP'), '7');
  assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'db']);
  assert.deepEqual(await defList(page), { 'Peer IP': '7', 'Public IP': '', Port: '456', Relay: 'F' });

  // The API key sits in a collapsed disclosure element until it is opened.
  const apiKey = page.locator('details pre');
  assert.equal(await apiKey.isVisible(), false);
  await page.locator('details summary', { hasText: 'API Key' }).click();
  const key = (await apiKey.textContent()).trim();
  assert.match(key, /^\S{32}$/);

  // Relay on, then off again; the key stays.
  for (const relay of [true, false]) {
    await submit(page, link('Edit'));
    assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'Edit Peer']);
    assert.equal(await label('Peer IP').isDisabled(), true);
    assert.equal(await label('Peer IP').inputValue(), '7');
    assert.equal(await label('Name').inputValue(), 'db');
    assert.equal(await label('Relay').isChecked(), !relay);
    await label('Relay').setChecked(relay);
    await submit(page, button('Save'));
    assert.equal(page.url(), peerURL.href);
    assert.equal((await defList(page)).Relay, relay ? 'T' : 'F');
    assert.equal((await page.locator('details pre').textContent()).trim(), key);
  }

  // A node registers with db's key; its page then shows the node. New API key, behind its
  // confirmation, locks the old key out at once; Reset registration clears the node's keys.
  const nodeCall = (apiKey, method, target, body) => fetch(`${base}${target}`, {
    method,
    headers: { Authorization: `Basic ${Buffer.from(`:${apiKey}`).toString('base64')}`,
               'User-Agent': 'zarn/0.1.0' },
    body,
  });
  const keys = JSON.stringify({ EncPubKey: Buffer.alloc(32, 1).toString('base64'),
                                PubSignKey: Buffer.alloc(32, 2).toString('base64') });
  assert.equal((await nodeCall(key, 'POST', '/peer/init/', keys)).status, 200);
  await page.goto(peerURL.href);
  let node = await nodeList(page);
  assert.equal(node.Status, 'online');
  assert.equal(node['Seen from'], '127.0.0.1');
  assert.equal(node.Version, '0.1.0');
  assert.equal(node['Poll held'], 'no');
  assert.equal(node.Keys, 'registered');
  assert.match(node['Last registration'], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(\d+ s ago\) from 127\.0\.0\.1$/);

  await submit(page, link('New API key'));
  assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'New API key for db']);
  await submit(page, link('Cancel'));
  assert.equal(new URL(page.url()).pathname, '/admin/peer/view/');
  assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'db']);
  assert.equal((await page.locator('details pre').textContent()).trim(), key);
  await submit(page, link('New API key'));
  await submit(page, button('New API key'));
  assert.equal(page.url(), peerURL.href);
  const newKey = (await page.locator('details pre').textContent()).trim();
  assert.match(newKey, /^\S{32}$/);
  assert.notEqual(newKey, key);
  assert.equal((await nodeCall(key, 'GET', '/peer/fetch-state/')).status, 401);
  assert.equal((await nodeCall(newKey, 'GET', '/peer/fetch-state/')).status, 200);
  assert.equal((await nodeList(page)).Keys, 'registered');

  await submit(page, link('Reset registration'));
  assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'Reset registration of db']);
  await submit(page, button('Reset registration'));
  assert.equal(page.url(), peerURL.href);
  node = await nodeList(page);
  assert.equal(node.Keys, 'not registered');
  assert.equal(node.Status, 'online');  // the node polled a moment ago
  assert.equal((await page.locator('details pre').textContent()).trim(), newKey);
  fs.mkdirSync(path.join(buildDir, 'browser'), { recursive: true });
  await page.screenshot({ path: path.join(buildDir, 'browser', 'peer-view.png'), fullPage: true });

  await createPeer(1, 'gw', '1.2.3.4', true);
  assert.deepEqual(await defList(page), { 'Peer IP': '1', 'Public IP': '1.2.3.4', Port: '456', Relay: 'T' });

  // The network's page lists both peers by address byte; the heading links back to it.
  await submit(page, page.getByRole('heading', { name: 'Network: home' }).getByRole('link'));
  assert.equal(page.url(), `${base}/admin/network/view/?NetworkID=${networkID}`);
  const rows = await page.locator('table:not(.def-list) tbody tr').evaluateAll((trs) =>
    trs.map((tr) => Array.from(tr.cells, (c) => c.textContent.trim())));
  // gw's node never registered; db's did and polled (its keys are reset since).
  assert.equal(rows.length, 2);
  assert.deepEqual(rows[0], ['1', 'gw', '1.2.3.4', '456', 'T', 'never registered', 'never', '', '']);
  assert.deepEqual(rows[1].slice(0, 6), ['7', 'db', '', '456', 'F', 'online']);
  assert.match(rows[1][6], /^\d+ s ago$/);
  assert.deepEqual(rows[1].slice(7), ['127.0.0.1', '0.1.0']);
  const shotDir = path.join(buildDir, 'browser');
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, 'network-view.png'), fullPage: true });

  // The nodes' link reports make the link matrix: db sees gw direct, gw sees db down, so both
  // cells of the pair carry the disagreement mark.
  await page.goto(`${base}/admin/peer/view/?NetworkID=${networkID}&PeerIP=1`);
  const gwKey = (await page.locator('details pre').textContent()).trim();
  const report = async (apiKey, links) => {
    const r = await fetch(`${base}/peer/report/`, {
      method: 'POST',
      headers: { Authorization: `Basic ${Buffer.from(`:${apiKey}`).toString('base64')}`,
                 'Content-Type': 'application/json' },
      body: JSON.stringify({ links }),
    });
    assert.equal(r.status, 204, await r.text());
  };
  await report(newKey, [{ ip: 1, up: true, path: 'direct', address: '1.2.3.4:456', via: null }]);
  await report(gwKey, [{ ip: 7, up: false, via: null }]);
  await page.goto(`${base}/admin/network/view/?NetworkID=${networkID}`);
  assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'Peers', 'Links']);
  const matrix = await page.locator('.link-matrix tbody tr').evaluateAll((trs) =>
    trs.map((tr) => Array.from(tr.cells, (c) => c.textContent.trim())));
  assert.deepEqual(matrix, [['1', '', 'X!'], ['7', 'D!', '']]);
  assert.match(await page.locator('.link-matrix td.direct').getAttribute('title'),
    /^db \(7\) to gw \(1\): direct 1\.2\.3\.4:456; the other end disagrees, \d+ s ago$/);
  await page.screenshot({ path: path.join(shotDir, 'link-matrix.png'), fullPage: true });

  resp = await submit(page, link('Hosts'));
  assert.equal(resp.status(), 200);
  assert.match(resp.headers()['content-type'], /^text\/plain/);
  assert.equal(await resp.text(), '10.51.50.1 gw\n10.51.50.7 db\n');

  // A network with peers cannot be deleted from its page.
  await page.goto(`${base}/admin/network/view/?NetworkID=${networkID}`);
  await submit(page, link('Delete'));
  assert.deepEqual(await headings(page), ['ZARN', 'Network: home', 'Delete']);
  assert.match(await bodyText(page), /You must first delete all peers\./);
  assert.equal(await button('Delete').count(), 0);

  // A peer form with an empty port is answered with the field's error.
  await page.goto(`${base}/admin/peer/create/?NetworkID=${networkID}`);
  await label('IP').fill('9');
  await label('Name').fill('noport');
  await label('Port').fill('');
  resp = await submit(page, button('Save'));
  assert.equal(resp.status(), 500);
  assert.match(await bodyText(page), /^Error in field Port: /);

  // Password change, from the network list's Settings.
  await page.goto(`${base}/admin/network/list/`);
  await submit(page, link('Password'));
  assert.deepEqual(await headings(page), ['ZARN', 'Change Password']);
  const newPassword = 'a new password';
  await label('Current Password').fill(firstPassword);
  await label('New Password').fill(newPassword);
  await label('Repeat New Password').fill(newPassword);
  resp = await submit(page, button('Save'));
  assert.equal(resp.status(), 200);

  // Sign out, then only the new password signs in.
  await submit(page, link('Sign out'));
  assert.deepEqual(await headings(page), ['ZARN', 'Sign Out']);
  await submit(page, button('Sign Out'));
  assert.equal(page.url(), `${base}/sign-in/`);
  assert.equal(await link('Home').count(), 0);

  await label('Password').fill(firstPassword);
  resp = await submit(page, button('Submit'));
  assert.equal(resp.status(), 500);
  assert.equal(await bodyText(page), 'not authorized');

  await page.goto(`${base}/sign-in/`);
  await label('Password').fill(newPassword);
  await submit(page, button('Submit'));
  assert.equal(page.url(), `${base}/admin/network/list/`);
  const networks = await page.locator('table tbody tr').evaluateAll((trs) =>
    trs.map((tr) => Array.from(tr.cells, (c) => c.textContent.trim())));
  assert.deepEqual(networks, [['home', '10.51.50.0']]);
  assert.deepEqual(refused, []);
}

// fullMatrix fills a second network to its 254 peers, lets every one report its links, and
// checks that the link matrix keeps its heads in view while it scrolls (screenshot
// link-matrix-254.png). password is the administrator's password at the end of walkPages.
async function fullMatrix(browser, base, buildDir, password) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  const page = await context.newPage();
  await page.goto(`${base}/sign-in/`);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await submit(page, page.getByRole('button', { name: 'Submit', exact: true }));
  assert.equal(page.url(), `${base}/admin/network/list/`);

  // The forms and the reports go out from the page, with its session and CSRF token.
  const networkID = await page.evaluate(async () => {
    const csrfOf = async (url) =>
      (await (await fetch(url)).text()).match(/name="CSRF" value="([^"]*)"/)[1];
    const post = (url, fields) => fetch(url, { method: 'POST', body: new URLSearchParams(fields) });
    const csrf = await csrfOf('/admin/network/create/');
    const made = await post('/admin/network/create/', { CSRF: csrf, Name: 'big', Network: '10.51.60.0' });
    const id = new URL(made.url).searchParams.get('NetworkID');
    const keys = {};
    for (let ip = 1; ip <= 254; ip++) {
      const r = await post('/admin/peer/create/',
        { CSRF: csrf, NetworkID: id, IP: String(ip), Name: `big${ip}`, PublicIP: '', Port: '456' });
      if (!r.ok) throw new Error(`peer ${ip}: ${r.status} ${await r.text()}`);
      keys[ip] = (await r.text()).match(/<pre><code>([^<]+)<\/code><\/pre>/)[1].trim();
    }
    for (let from = 1; from <= 254; from++) {
      const links = [];
      for (let to = 1; to <= 254; to++) {
        if (to === from) continue;
        const kind = (from + to) % 3;
        links.push(kind === 0 ? { ip: to, up: false }
          : kind === 1 ? { ip: to, up: true, path: 'direct', address: `203.0.113.${to}:456` }
            : { ip: to, up: true, path: 'relayed', via: 1 });
      }
      const r = await fetch('/peer/report/', {
        method: 'POST',
        headers: { Authorization: `Basic ${btoa(`:${keys[from]}`)}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ links }),
      });
      if (r.status !== 204) throw new Error(`report of ${from}: ${r.status} ${await r.text()}`);
    }
    return id;
  });

  await page.goto(`${base}/admin/network/view/?NetworkID=${networkID}`);
  const box = page.locator('.link-matrix');
  assert.equal(await page.locator('.link-matrix tbody tr').count(), 254);
  assert.equal(await page.locator('.link-matrix tbody tr').last().locator('td').count(), 254);
  // Scrolled to the far corner, the column heads stay at the top of the box and the row heads
  // at its left.
  await box.scrollIntoViewIfNeeded();
  await box.evaluate((el) => { el.scrollTop = el.scrollHeight; el.scrollLeft = el.scrollWidth; });
  const b = await box.boundingBox();
  const colHead = await page.locator('.link-matrix thead th').last().boundingBox();
  const rowHead = await page.locator('.link-matrix tbody th').last().boundingBox();
  assert.ok(Math.abs(colHead.y - b.y) < 2, `column heads at ${colHead.y}, box at ${b.y}`);
  assert.ok(Math.abs(rowHead.x - b.x) < 2, `row heads at ${rowHead.x}, box at ${b.x}`);
  assert.ok(b.height <= 768, `the box is ${b.height} px high`);
  const shotDir = path.join(buildDir, 'browser');
  fs.mkdirSync(shotDir, { recursive: true });
  await box.screenshot({ path: path.join(shotDir, 'link-matrix-254.png') });
  await context.close();
}

test('administration pages in a browser', { timeout: 90000 }, async (t) => {
  const tmpBase = process.env.ZARN_TEST_TMPDIR || os.tmpdir();
  fs.mkdirSync(tmpBase, { recursive: true });
  const rootDir = fs.mkdtempSync(path.join(tmpBase, 'hub-browser-'));
  let hub = null;
  let browser = null;
  const cleanup = () => {
    if (hub && !hub.exited) hub.proc.kill('SIGKILL');
    fs.rmSync(rootDir, { recursive: true, force: true });
  };
  // An interrupted run still removes the hub and the directory.
  process.once('exit', cleanup);
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { cleanup(); process.exit(1); });
  t.after(async () => {
    if (browser) await browser.close();
    cleanup();
  });

  const port = await freePort();
  hub = await startHub(rootDir, port);
  const base = `http://127.0.0.1:${port}`;
  try {
    browser = await chromium.launch({
      executablePath: findChromium(),
      headless: true,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    await walkPages(browser, base, rootDir, hub);
    await fullMatrix(browser, base, buildDir, 'a new password');
  } catch (err) {
    console.error(`hub log:\n${hub.log}`);
    throw err;
  }
});
