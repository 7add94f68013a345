// The built program driven by the official MCP client over stdio, the way an
// agent tool runs it. BRAMBLEKEY_BIN names the program.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListRootsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const bin = process.env.BRAMBLEKEY_BIN;
assert.ok(bin, 'BRAMBLEKEY_BIN must name the built program');

const worlds = [];
const holders = [];
after(() => {
  for (const w of worlds) {
    w.stopInbox();
    fs.rmSync(w.root, { recursive: true, force: true });
  }
  // Its input ends: the holder lets its port go and exits.
  for (const h of holders) h.stdin.end();
});

// A loopback port held for the whole run: bound and never listening, by a
// small process of its own, as node cannot bind without listening. No port-0
// bind or connection elsewhere on the machine is given it meanwhile, and the
// program's inbox, which binds with SO_REUSEADDR as the holder does, can
// still listen on it.
const kHolder = [
  'import socket, sys',
  's = socket.socket()',
  's.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)',
  "s.bind(('127.0.0.1', 0))",
  'print(s.getsockname()[1], flush=True)',
  'sys.stdin.read()',
].join('\n');

function heldPort() {
  return new Promise((resolve, reject) => {
    const holder = spawn('/usr/bin/python3', ['-c', kHolder], { stdio: ['pipe', 'pipe', 'inherit'] });
    holders.push(holder);
    holder.once('error', reject);
    holder.once('exit', (code) => reject(new Error(`the port holder ended (${code}) before it named a port`)));
    let said = '';
    holder.stdout.on('data', (chunk) => {
      said += chunk;
      if (said.includes('\n')) resolve(Number(said.slice(0, said.indexOf('\n'))));
    });
  });
}

// A throw-away machine: the program's home with the plaintext stash, an inbox
// port of its own, and git checkouts outside that home.
async function makeWorld() {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bk-mcp-')));
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const port = await heldPort();
  fs.writeFileSync(path.join(home, 'config.toml'), `inbox_port = ${port}\nnotifications = false\n`);
  const env = {
    BRAMBLEKEY_HOME: home,
    BRAMBLEKEY_STASH: 'insecure-file',
    BRAMBLEKEY_MCP_LOG: path.join(root, 'binding.log'),
    HOME: path.join(root, 'user'),
    PATH: process.env.PATH,
  };
  fs.mkdirSync(env.HOME);
  const w = {
    root,
    home,
    port,
    env,
    project(name) {
      const dir = path.join(root, 'work', name);
      fs.mkdirSync(dir, { recursive: true });
      execFileSync('git', ['init', '-q', dir]);
      return dir;
    },
    // Runs the program as another process would (a person answering a card).
    run(cwd, args, input) {
      return execFileSync(bin, args, { cwd, env, input, stdio: ['pipe', 'pipe', 'pipe'] }).toString();
    },
    // The inboxes this world's runs started, found by their home.
    inboxPids() {
      const pids = [];
      for (const entry of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(entry)) continue;
        try {
          const vars = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
          const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0');
          if (vars.includes(`BRAMBLEKEY_HOME=${home}`) && args.includes('inbox')) pids.push(Number(entry));
        } catch {
          // The process ended while it was read.
        }
      }
      return pids;
    },
    stopInbox() {
      for (const pid of this.inboxPids()) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {}
      }
    },
  };
  worlds.push(w);
  return w;
}

async function connect(w, cwd, { roots } = {}) {
  const transport = new StdioClientTransport({
    command: bin,
    args: ['mcp'],
    cwd,
    env: w.env,
    stderr: 'pipe',
  });
  const capabilities = roots ? { roots: { listChanged: true } } : {};
  const client = new Client({ name: 'sdk-test', version: '1' }, { capabilities });
  if (roots)
    client.setRequestHandler(ListRootsRequestSchema, async () => ({
      roots: roots.map((dir) => ({ uri: `file://${dir}` })),
    }));
  // Everything the server sent, to prove that no value ever travels.
  const seen = [];
  await client.connect(transport);
  const onmessage = transport.onmessage;
  transport.onmessage = (m) => {
    seen.push(JSON.stringify(m));
    onmessage(m);
  };
  return { client, seen };
}

function envValue(file, name) {
  const line = fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${name}=`));
  return line && line.slice(name.length + 1).replace(/^"|"$/g, '');
}

test('the handshake names the server, its rules and its six tools', async () => {
  const w = await makeWorld();
  const { client } = await connect(w, w.project('app'));
  assert.deepEqual(client.getServerVersion(), { name: 'bramblekey', version: '0.2.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  const rules = client.getInstructions();
  assert.equal(Buffer.byteLength(rules, 'utf8'), 792);
  assert.match(rules, /^bramblekey holds the user's API keys\. /);
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ['secrets_request', 'human_request', 'task_check', 'task_list', 'secrets_list', 'secrets_report_invalid'],
  );
  await client.close();
});

test('a generated key reaches the env file and never a message', async () => {
  const w = await makeWorld();
  const app = w.project('app');
  const { client, seen } = await connect(w, app);
  const r = await client.callTool({ name: 'secrets_request', arguments: { secrets: [{ name: 'SESSION_SECRET' }] } });
  assert.equal(r.isError, false);
  const [record] = r.structuredContent.results;
  assert.equal(record.status, 'injected');
  assert.equal(record.generated, true);
  assert.equal(r.structuredContent.env_file, path.join(app, '.env.local'));
  const value = envValue(path.join(app, '.env.local'), 'SESSION_SECRET');
  assert.ok(value && value.length >= 16, 'the env file holds the value');
  await client.callTool({ name: 'secrets_list', arguments: {} });
  await client.close();
  for (const m of seen) assert.ok(!m.includes(value), 'a message carried the value');
});

test('a missing key files one card, starts the inbox and is delivered once answered', async () => {
  const w = await makeWorld();
  const app = w.project('app');
  const { client, seen } = await connect(w, app);
  const ask = { name: 'secrets_request', arguments: { secrets: [{ name: 'ACME_SERVICE_TOKEN', why: 'tests' }] } };
  const r = await client.callTool(ask);
  const [record] = r.structuredContent.results;
  assert.equal(record.status, 'pending');
  assert.match(record.inbox, new RegExp(`^http://127\\.0\\.0\\.1:${w.port}/`));
  assert.ok(record.next.includes(`Show the user this link: ${record.inbox}.`), record.next);
  assert.ok(w.inboxPids().length > 0, 'the inbox runs on the test port');
  const page = await fetch(record.inbox, { redirect: 'manual' });
  assert.ok(page.status < 500, `the one-card link answers (${page.status})`);

  let check = await client.callTool({ name: 'task_check', arguments: { task_id: record.task_id } });
  assert.equal(check.structuredContent.status, 'pending');

  const value = 'acme-' + 'q7Zr2'.repeat(8);
  w.run(app, ['answer', record.task_id, '--stdin'], value + '\n');
  check = await client.callTool({ name: 'task_check', arguments: { task_id: record.task_id } });
  assert.equal(check.structuredContent.status, 'answered');
  const again = await client.callTool(ask);
  assert.equal(again.structuredContent.results[0].status, 'injected');
  assert.equal(envValue(path.join(app, '.env.local'), 'ACME_SERVICE_TOKEN'), value);
  await client.close();
  for (const m of seen) assert.ok(!m.includes(value), 'a message carried the value');
});

test('asking a person the same step twice gives one card', async () => {
  const w = await makeWorld();
  const { client } = await connect(w, w.project('app'));
  const step = { name: 'human_request', arguments: { title: 'Add the DNS record', steps: ['open the dashboard'] } };
  const first = await client.callTool(step);
  const second = await client.callTool(step);
  assert.equal(first.structuredContent.status, 'pending');
  assert.equal(second.structuredContent.task_id, first.structuredContent.task_id);
  const { structuredContent: open } = await client.callTool({ name: 'task_list', arguments: {} });
  assert.equal(open.tasks.filter((t) => t.kind === 'human').length, 1);
  await client.close();
});

test('a rejected key is reported and answered ok, a name no request takes is refused', async () => {
  const w = await makeWorld();
  const { client } = await connect(w, w.project('app'));
  const r = await client.callTool({
    name: 'secrets_report_invalid',
    arguments: { name: 'ACME_SERVICE_TOKEN', status: 401, message: 'invalid api key' },
  });
  assert.equal(r.isError, false);
  assert.equal(r.structuredContent.ok, true);
  assert.match(r.structuredContent.next, /^Call secrets_request for ACME_SERVICE_TOKEN again\./);
  const refused = await client.callTool({ name: 'secrets_report_invalid', arguments: { name: 'NOPE NAME' } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^error: "NOPE NAME" is not an environment variable name /);
  const unnamed = await client.callTool({ name: 'task_check', arguments: {} });
  assert.equal(unnamed.isError, true);
  assert.match(unnamed.structuredContent.error, /^task_id is required: /);
  await client.close();
});

test('an argument of another form than the tool describes is refused by its name', async () => {
  const w = await makeWorld();
  const { client } = await connect(w, w.project('app'));
  for (const [name, args, text] of [
    ['secrets_request', { secrets: [{ name: 'OPENAI_API_KEY' }], blocking: 'yes' }, 'error: blocking must be true or false'],
    ['secrets_request', { secrets: ['OPENAI_API_KEY'] }, 'error: secrets[0] must be an object with a `name`'],
    ['task_check', { task_id: 42 }, null],
  ]) {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, true, name);
    if (text) assert.equal(r.content[0].text, text);
    else assert.match(r.structuredContent.error, /^task_id must be a string: /);
  }
  const open = await client.callTool({ name: 'task_list', arguments: {} });
  assert.deepEqual(open.structuredContent.tasks, []);
  await client.close();
});

test('the client roots bind the server to a directory other than its working one', async () => {
  const w = await makeWorld();
  const here = w.project('here');
  const there = w.project('there');
  const { client } = await connect(w, here, { roots: [there] });
  const r = await client.callTool({ name: 'task_list', arguments: { project: 'rel' } });
  assert.equal(r.isError, true);
  assert.equal(r.content[0].text, `error: project must be an absolute path (this server is bound to ${there})`);
  await client.close();
  const log = fs.readFileSync(w.env.BRAMBLEKEY_MCP_LOG, 'utf8');
  assert.match(log, new RegExp(`roots_supported=true roots_raw=\\["file://${there}"\\] .* bound=ok:${there}\\n$`));
});

test('a client without roots is bound to its working directory', async () => {
  const w = await makeWorld();
  const here = w.project('here');
  const { client } = await connect(w, here);
  const r = await client.callTool({ name: 'secrets_request', arguments: { secrets: [{ name: 'JWT_SECRET' }] } });
  assert.equal(r.structuredContent.env_file, path.join(here, '.env.local'));
  await client.close();
  assert.match(fs.readFileSync(w.env.BRAMBLEKEY_MCP_LOG, 'utf8'), /roots_supported=false roots_raw=\[\] roots=None bound=ok:/);
});
