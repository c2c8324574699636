// The interface's lists against the native side's, as interface_contract_tool prints them: the
// command table (names, argument keys in reading order, kinds) in ui/src/bridge/commands.js, the
// fake shell's rejections, the events, and the web helper's protocol in
// ui/src/lib/helper-protocol.js. Each side is written once; this test is where they meet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { COMMANDS, EVENTS } from '../../ui/src/bridge/commands.js';
import { createFakeShell } from '../../ui/src/bridge/fake.js';
import {
  HelperActivityKind,
  HelperMessage,
  HelperStartAnswer,
  HelperStatusCode,
  HelperThreadAmount,
  requestText,
} from '../../ui/src/lib/helper-protocol.js';

const native = JSON.parse(execFileSync(process.env.ORVEX_CONTRACT_TOOL, { encoding: 'utf8' }));

// Commands by name, each with its [key, kind] pairs in order (object comparison ignores order).
const inOrder = (table) =>
  Object.entries(table)
    .map(([name, args]) => [name, Object.entries(args)])
    .sort(([a], [b]) => (a < b ? -1 : 1));

test('commands.js lists the native commands with their keys in reading order and their kinds', () => {
  const table = Object.fromEntries(Object.entries(native.commands).map(([name, c]) => [name, c.args]));
  assert.deepEqual(inOrder(COMMANDS), inOrder(table));
});

test('the fake shell rejects a call missing a key with the native text, and reaches its handler with all', async () => {
  const fitting = { text: 'x', boolean: true, u32: 1, textPair: ['a', 'b'] };
  const names = Object.keys(native.commands);
  const shell = createFakeShell({ commands: Object.fromEntries(names.map((name) => [name, () => 'handled'])) });
  const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
  for (const [name, { args, missing }] of Object.entries(native.commands)) {
    const full = Object.fromEntries(Object.entries(args).map(([key, kind]) => [key, fitting[kind]]));
    assert.deepEqual(await outcome(shell.invoke(name, full)), { value: 'handled' }, name);
    for (const key of Object.keys(args)) {
      const { [key]: _left, ...rest } = full;
      assert.deepEqual(await outcome(shell.invoke(name, rest)), { error: missing[key] }, `${name} without ${key}`);
    }
  }
});

test('EVENTS names every event of src/protocol/events.hpp and no other', () => {
  assert.deepEqual(Object.values(EVENTS).sort(), [...native.events].sort());
  assert.throws(() => EVENTS.fileDorp, /no event fileDorp in the list of events/);
  assert.throws(() => { EVENTS.fileDrop = 'x'; }, TypeError);
});

// "PatchCreation" -> "PATCH_CREATION", as helper-protocol.js names the values.
const constantName = (name) => name.replace(/([a-z])([A-Z])/g, '$1_$2').toUpperCase();
const constants = (named) => Object.fromEntries(Object.entries(named).map(([n, v]) => [constantName(n), v]));

test('helper-protocol.js speaks the protocol of src/protocol/helper.hpp', () => {
  const helper = native.helper;
  const { STOP_HELPER_PROCESS, ...kinds } = HelperMessage;
  assert.deepEqual(Object.values(kinds).sort(), helper.requestKinds.map((k) => k.text).sort());
  assert.equal(STOP_HELPER_PROCESS, helper.stopHelperProcess);
  assert.deepEqual(HelperStartAnswer, { READY: helper.helperReady, DID_NOT_START: helper.helperDidNotStart });
  assert.deepEqual(HelperStatusCode, constants(helper.statusCodes));
  assert.deepEqual(HelperActivityKind, constants(helper.activities));
  assert.deepEqual(HelperThreadAmount, {
    DEFAULT: helper.threadAmount.default,
    MIN: helper.threadAmount.min,
    MAX: helper.threadAmount.max,
  });
  for (const { text, carriesRecord } of helper.requestKinds) {
    const sent = carriesRecord ? requestText(text, { A: 1 }) : requestText(text);
    assert.equal(sent, carriesRecord ? `${text}${helper.recordSeparator}{"A":1}` : text);
  }
});
