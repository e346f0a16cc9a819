// What the page shows of the report to come and of the attempts made: the
// disclosure with the exact body, and the list of recent reports in the
// status line's two styles.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import AxeBuilder from '@axe-core/playwright';

import { withAgent } from './support/agent.mjs';
import { closeBrowser, eventually, launchBrowser, rgb, settle, styleOf, withPage } from './support/browser.mjs';
import { startReportServer } from './support/reportserver.mjs';

const DEVICE = '0123456789abcdef0123456789abcdef';
const ERROR_COLOUR = rgb('#ffb29a');
const STATUS_COLOUR = rgb('#c8d6cb');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await closeBrowser(browser);
});

async function api(agent, method, path) {
  const answer = await fetch(agent.origin + path, {
    method,
    headers: { 'X-RAM-TORMEL-TOKEN': agent.token, 'Content-Type': 'application/json' },
    body: method === 'POST' ? '{}' : undefined,
  });
  assert.equal(answer.status, 200, `${method} ${path}`);
  return answer.json();
}

describe('exactly what is sent', { timeout: 90000 }, () => {
  test('the disclosure names an extra trust file, and a refused one with its reason', async () => {
    const settings = { device_id: DEVICE, endpoint: 'https://reports.example/api/ram/report', enabled: false, start_with_linux: false };
    await withAgent({ settings }, async (agent) => {
      await withPage(browser, agent, {}, async (view) => {
        const { page } = view;
        await page.locator('#preview summary').click();
        await eventually(async () => assert.match(await view.text('previewbody'), /"device_id"/));
        assert.equal(await page.locator('#previewtrust').isHidden(), true, 'no file, no line');

        const trust = path.join(agent.home, '.config', 'ram-tormel', 'trust.pem');
        await writeFile(trust, '-----END CERTIFICATE-----\n', { mode: 0o600 });
        await page.locator('#preview summary').click();
        await page.locator('#preview summary').click();
        await eventually(async () => assert.equal(await view.text('previewtrust'),
          `Also trusting: ${trust}: line 1: END without its BEGIN CERTIFICATE`));
        assert.equal(await page.locator('#previewtrust').isVisible(), true);
      });
    });
  });

  test('the disclosure shows the preview body pretty-printed, refreshed with the poll while open', async () => {
    const settings = { device_id: DEVICE, endpoint: 'https://reports.example/api/ram/report', enabled: false, start_with_linux: false };
    await withAgent({ settings }, async (agent) => {
      await withPage(browser, agent, { clock: true }, async (view) => {
        const { page } = view;
        const previews = () => view.apiRequests('GET', '/api/preview').length;
        await page.clock.runFor(5000);
        await settle();
        assert.equal(previews(), 0, 'nothing is asked while the disclosure is closed');
        assert.equal(await page.locator('#preview').evaluate((e) => e.open), false);

        const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/preview');
        await page.locator('#preview summary').click();
        const preview = await (await answered).json();
        const body = JSON.parse(preview.body);
        await eventually(async () => assert.equal(await view.text('previewbody'), JSON.stringify(body, null, 2)));
        assert.deepEqual(Object.keys(body), ['device_id', 'total_bytes', 'available_bytes', 'reported_at']);
        assert.equal(body.device_id, DEVICE);
        assert.ok((await view.text('previewbody')).includes(`"device_id": "${DEVICE}"`));
        // The agent's own answer to the same request, apart from the moment.
        const direct = JSON.parse((await api(agent, 'GET', '/api/preview')).body);
        assert.equal(direct.device_id, body.device_id);
        assert.equal(direct.total_bytes, body.total_bytes);

        await page.clock.runFor(5000);
        await eventually(async () => assert.equal(previews(), 2));
        await page.locator('#preview summary').click();
        await page.clock.runFor(5000);
        await settle();
        assert.equal(previews(), 2, 'a closed disclosure is not refreshed');
      });
    });
  });
});

describe('recent reports', { timeout: 90000 }, () => {
  test('a sent and a failed attempt, newest first, in the two styles; axe is clean', async () => {
    const receiver = await startReportServer();
    try {
      const settings = { device_id: DEVICE, endpoint: receiver.url, enabled: true, start_with_linux: false };
      await withAgent({ settings }, async (agent) => {
        await eventually(async () => assert.equal(receiver.received.length, 1));
        await eventually(async () => assert.equal((await api(agent, 'GET', '/api/history')).records.length, 1));
        receiver.status = 503;
        await api(agent, 'POST', '/api/send');
        await eventually(async () => assert.equal((await api(agent, 'GET', '/api/history')).records.length, 2));

        await withPage(browser, agent, { reducedMotion: 'reduce' }, async (view) => {
          const { page } = view;
          const rows = page.locator('#reports li');
          await eventually(async () => assert.equal(await rows.count(), 2));
          const host = new URL(receiver.url).host;
          const failed = await rows.nth(0).textContent();
          const sent = await rows.nth(1).textContent();
          assert.match(failed, new RegExp(`^[^·]+ · send · ${host.replaceAll('.', '\\.')} · server returned HTTP 503$`));
          assert.match(sent, new RegExp(`^[^·]+ · start · ${host.replaceAll('.', '\\.')} · sent$`));
          assert.equal((await styleOf(page, '#reports li:nth-child(1)', ['color'])).color, ERROR_COLOUR);
          assert.equal((await styleOf(page, '#reports li:nth-child(2)', ['color'])).color, STATUS_COLOUR);
          // The same colours as the status line's own two styles.
          assert.equal((await styleOf(page, '#status', ['color'])).color, ERROR_COLOUR);

          await page.locator('#preview summary').click();
          await eventually(async () => assert.match(await view.text('previewbody'), /"device_id"/));
          const results = await new AxeBuilder({ page }).analyze();
          const found = results.violations.map(
            (v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`,
          );
          assert.deepEqual(found, []);
        });
      });
    } finally {
      await receiver.close();
    }
  });

  test('text from the records is shown as text, never as markup', async () => {
    const receiver = await startReportServer();
    try {
      // An endpoint the URL parser of the page cannot take apart is shown whole.
      const settings = { device_id: DEVICE, endpoint: receiver.url, enabled: true, start_with_linux: false };
      await withAgent({ settings }, async (agent) => {
        await eventually(async () => assert.equal((await api(agent, 'GET', '/api/history')).records.length, 1));
        const hostile = {
          records: [
            {
              at: '2026-01-02T03:04:05Z',
              trigger: '<b>tick</b>',
              endpoint: 'not a url <img src=x onerror=alert(1)>',
              body: '',
              outcome: '<i>broken</i>',
              status: 0,
              ms: 1,
            },
          ],
        };
        const setup = (page) =>
          page.route(
            (url) => url.pathname === '/api/history',
            (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(hostile) }),
          );
        await withPage(browser, agent, { setup }, async (view) => {
          const rows = view.page.locator('#reports li');
          await eventually(async () => assert.match(await rows.nth(0).textContent(), /<i>broken<\/i>$/));
          assert.match(await rows.nth(0).textContent(), / · <b>tick<\/b> · not a url <img src=x onerror=alert\(1\)> · /);
          assert.equal(await view.page.locator('#reports b, #reports i, #reports img').count(), 0);
        });
      });
    } finally {
      await receiver.close();
    }
  });
});
