// The page script must run in the device's ES5 browser, so it has to parse as ECMAScript 5.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { parse } from 'acorn';
import { PAGE_FILE } from './harness.mjs';

function parseEs5(source) {
  return parse(source, { ecmaVersion: 5, sourceType: 'script' });
}

test('the page holds one script, and it parses as ECMAScript 5', () => {
  const page = fs.readFileSync(PAGE_FILE, 'utf8');
  const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  const program = parseEs5(scripts[0][1]);
  assert.ok(program.body.length > 0, 'the script is not empty');
});

// Later syntax that the check must reject, so that a parse above means something.
const laterSyntax = [
  ['let', 'let x = 1;'],
  ['const', 'const y = 2;'],
  ['arrow function', 'var f = function () { return [1].map((v) => v); };'],
  ['template literal', 'var s = `text`;'],
  ['class', 'class A {}'],
  ['exponent operator', 'var p = 2 ** 3;'],
];
for (const [name, source] of laterSyntax) {
  test(`the ES5 parse rejects ${name}`, () => {
    assert.throws(() => parseEs5(source), SyntaxError);
  });
}
