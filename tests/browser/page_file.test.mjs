// Checks on the stored page text itself: the server fills in one placeholder
// and sends everything else byte for byte, so the text must be right as stored.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageFile = path.resolve(here, '../../linux-agent/agent/settings_page.html');
const bytes = readFileSync(pageFile);
const text = bytes.toString('utf8');

test('the page is valid UTF-8 without a byte-order mark', () => {
  assert.deepEqual(Buffer.from(text, 'utf8'), bytes);
  assert.notEqual(text.charCodeAt(0), 0xfeff);
  assert.ok(text.startsWith('<!DOCTYPE html>'));
});

test('the token placeholder is the only template action, inside the TOKEN string', () => {
  const actions = [...text.matchAll(/\{\{/g)];
  assert.equal(actions.length, 1);
  assert.equal(text.split("const TOKEN = '{{.Token}}';").length, 2);
  assert.ok(!text.includes('}}', text.indexOf('{{.Token}}') + '{{.Token}}'.length));
});

test('nothing is loaded from elsewhere', () => {
  const cases = [
    ['src attribute', /\ssrc\s*=/i],
    ['href attribute', /\shref\s*=/i],
    ['CSS url()', /url\s*\(/i],
    ['CSS @import', /@import/i],
    ['absolute URL outside the placeholder', /(?<!placeholder=")https?:\/\//i],
    ['form element', /<form/i],
    ['external script', /<script[^>]+src/i],
  ];
  for (const [name, pattern] of cases) {
    assert.doesNotMatch(text, pattern, name);
  }
  // Exactly one inline style and one inline script, which the policy admits.
  assert.equal(text.match(/<style>/g).length, 1);
  assert.equal(text.match(/<script>/g).length, 1);
});
