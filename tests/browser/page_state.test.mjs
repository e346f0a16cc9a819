// What the page shows from the agent's state: the look before the first
// answer, the cards, the chip, the status line, the send button, the editing
// rule, failures of the state request and the polling schedule.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { expectedVersion, withAgent } from './support/agent.mjs';
import {
  closeBrowser,
  controlState,
  eventually,
  settle,
  headersOf,
  launchBrowser,
  refreshNow,
  rgb,
  styleOf,
  withPage,
} from './support/browser.mjs';

const ERROR_COLOUR = rgb('#ffb29a');
const UNSAVED = 'Unsaved changes. Press Save settings to apply them.';
const NOT_RUNNING = 'The agent is not running. Start it again with: ram-tormel open';
const RUNS_ELSEWHERE =
  'The agent runs again under a new address; this page’s token is no longer valid. ' +
  'Open the new address with: ram-tormel open';
const GIB = 1073741824;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await closeBrowser(browser);
});

async function statusLine(view) {
  const { color } = await styleOf(view.page, '#status', ['color']);
  const error = await view.page.locator('#status').evaluate((e) => e.classList.contains('error'));
  return { text: await view.text('status'), color, error };
}

function assertErrorStyle(line, wanted) {
  assert.equal(line.error, wanted, `error style on "${line.text}"`);
  if (wanted) {
    assert.equal(line.color, ERROR_COLOUR);
  } else {
    assert.notEqual(line.color, ERROR_COLOUR);
  }
}

describe('page as loaded', { timeout: 90000 }, () => {
  test('before the first state answer: paused chip, CHECKING STATUS, dashes, Loading status…', async () => {
    await withAgent({}, async (agent) => {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      let arrived;
      const stateAsked = new Promise((resolve) => (arrived = resolve));
      const setup = (page) =>
        page.route(
          (url) => url.pathname === '/api/state',
          async (route) => {
            arrived();
            await held;
            await route.continue();
          },
          { times: 1 },
        );
      try {
        await withPage(browser, agent, { wait: false, setup }, async (view) => {
          await stateAsked;
          assert.equal(await view.text('chiptext'), 'CHECKING STATUS');
          assert.equal(await view.text('total'), '—');
          assert.equal(await view.text('available'), '—');
          assert.equal(await view.text('status'), 'Loading status…');
          assertErrorStyle(await statusLine(view), false);
          const chip = await styleOf(view.page, '#chip', ['color', 'background-color', 'border-top-color']);
          assert.deepEqual(chip, {
            color: rgb('#efc075'),
            'background-color': rgb('#352710'),
            'border-top-color': rgb('#81632b'),
          });

          release();
          await eventually(async () => assert.equal(await view.text('chiptext'), 'REPORTING PAUSED'));
          // A fresh agent: reporting off, real memory figures in both cards.
          assert.match(await view.text('total'), /^[\d,]+(\.\d{1,2})? GiB$/);
          assert.match(await view.text('available'), /^[\d,]+(\.\d{1,2})? GiB$/);
          assert.equal(await view.text('status'), 'Nothing has been sent. Enable contribution to begin.');
          assert.equal(await view.page.locator('#send').isDisabled(), true);
          assert.equal(await view.page.locator('#endpoint').inputValue(), (await agent.readSettings()).endpoint);
          assert.equal(await view.page.locator('#enabled').isChecked(), false);
          assert.equal(await view.page.locator('#startup').isChecked(), false);
        });
      } finally {
        release();
      }
    });
  });

  test('texts, ids and labels in order of appearance', async () => {
    assert.ok(expectedVersion, 'RAM_TORMEL_VERSION names the built version (CTest sets it)');
    await withAgent({}, async (agent) => {
      await withPage(browser, agent, {}, async (view) => {
        const { page } = view;
        assert.equal(await page.title(), 'RAM Tormel • Pellu Software');
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
        assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
        assert.match(
          await page.locator('meta[name="viewport"]').getAttribute('content'),
          /^width=device-width,\s*initial-scale=1$/,
        );

        const inOrder = [
          'Pellu Software',
          `RAM TORMEL • Linux v${expectedVersion}`,
          'REPORTING PAUSED',
          'RAM TORMEL',
          "Your RAM. Your computer. Oleb's disappointment.",
          'Your total physical RAM',
          'Currently available RAM',
          'Contribute to the wastage',
          'Opt in to sending two RAM numbers every 5 minutes. Nothing is uploaded until you enable this.',
          'Start with Linux',
          'Runs as a lightweight user service when you log in. No sudo required.',
          'Reporting server · HTTPS',
          'Only device_id (random ID), total_bytes, available_bytes, and report time are sent. ' +
            'Network servers will also see the connection IP address. Available RAM can include reclaimable cache.',
          'Save settings',
          'Send report now',
          'Nothing has been sent. Enable contribution to begin.',
          'Uninstall RAM Tormel',
          'Stop agent',
          'Closing this tab does not stop RAM Tormel. Reopen settings using ram-tormel open or the application ' +
            'launcher. Linux autostart uses systemd --user (no root). Uninstall deletes the application, settings, ' +
            'and random device ID.',
        ];
        const body = (await page.evaluate(() => document.body.textContent)).replace(/\s+/g, ' ');
        let from = 0;
        for (const text of inOrder) {
          const at = body.indexOf(text, from);
          assert.ok(at >= 0, `"${text}" after position ${from} in: ${body}`);
          from = at + text.length;
        }

        // The brand's initial and the heading's second word are set apart.
        assert.equal((await page.locator('header strong, header b').first().textContent()).trim(), 'P');
        assert.equal(await page.locator('h1').textContent(), 'RAM TORMEL');
        assert.equal((await page.locator('h1 > *').textContent()).trim(), 'TORMEL');
        assert.equal(
          (await styleOf(page, 'h1 > *', ['color'])).color,
          rgb('#8dff67'),
          'second word of the heading in the accent colour',
        );
        assert.equal((await styleOf(page, 'header strong, header b', ['color'])).color, rgb('#b276ff'));

        const codes = (hasText) => page.locator('p', { hasText }).locator('code').allTextContents();
        assert.deepEqual(await codes('Only device_id'), ['device_id', 'total_bytes', 'available_bytes']);
        assert.deepEqual(await codes('Closing this tab'), ['ram-tormel open']);

        const controls = [
          ['checkbox', 'Contribute to the wastage', 'enabled'],
          ['checkbox', 'Start with Linux', 'startup'],
          ['textbox', 'Reporting server · HTTPS', 'endpoint'],
          ['button', 'Save settings', 'save'],
          ['button', 'Send report now', 'send'],
          ['button', 'Uninstall RAM Tormel', 'uninstall'],
          ['button', 'Stop agent', 'exit'],
        ];
        for (const [role, name, id] of controls) {
          const found = page.getByRole(role, { name, exact: true });
          assert.equal(await found.count(), 1, `${role} "${name}"`);
          assert.equal(await found.getAttribute('id'), id);
        }
        for (const id of ['chip', 'chiptext', 'total', 'available', 'status']) {
          assert.equal(await page.locator(`#${id}`).count(), 1, id);
        }
        assert.equal(await page.locator('#chip #chiptext').count(), 1);

        const endpoint = page.locator('#endpoint');
        assert.equal(await endpoint.getAttribute('type'), 'url');
        assert.equal(await endpoint.getAttribute('spellcheck'), 'false');
        assert.equal(await endpoint.getAttribute('autocomplete'), 'off');
        const placeholder = new URL(await endpoint.getAttribute('placeholder'));
        assert.equal(placeholder.protocol, 'https:');
        assert.match(placeholder.hostname, /(^|\.)example(\.com|\.net|\.org)?$/);
        assert.equal(placeholder.pathname, '/api/ram/report');

        assert.equal(await page.locator('#status').getAttribute('aria-live'), 'polite');
        assert.equal(await page.locator('.primary, button.primary').getAttribute('id'), 'save');
        assert.equal(await page.locator('button.danger').getAttribute('id'), 'uninstall');

        // Only the agent was asked for anything, and the policy refused nothing.
        assert.deepEqual([...new Set(view.requests.map((r) => r.origin))], [agent.origin]);
        assert.deepEqual(
          view.requests.filter((r) => r.status !== 200).map((r) => `${r.method} ${r.path} ${r.status}`),
          [],
        );
        assert.deepEqual(view.problems, []);
      });
    });
  });
});

describe('state shown', { timeout: 120000 }, () => {
  test('cards: byte counts in GiB with the en-GB number format', async () => {
    const cases = [
      [17179869184, '16 GiB'],
      [16716222464, '15.57 GiB'],
      [1099511627776, '1,024 GiB'],
      [0, '—'],
      [undefined, '—'],
      [null, '—'],
      [GIB / 2, '0.5 GiB'],
      [3 * GIB - 1, '3 GiB'],
      [1234.5 * GIB, '1,234.5 GiB'],
      [1, '0 GiB'],
    ];
    await withAgent({}, async (agent) => {
      let control;
      const setup = async (page) => (control = await controlState(page));
      await withPage(browser, agent, { setup }, async (view) => {
        for (const [bytes, shown] of cases) {
          // The two cards read their own members.
          control.patch = { total_bytes: bytes, available_bytes: 17179869184 };
          await refreshNow(view.page);
          assert.equal(await view.text('total'), shown, `total_bytes ${bytes}`);
          assert.equal(await view.text('available'), '16 GiB');
          control.patch = { total_bytes: 16716222464, available_bytes: bytes };
          await refreshNow(view.page);
          assert.equal(await view.text('available'), shown, `available_bytes ${bytes}`);
          assert.equal(await view.text('total'), '15.57 GiB');
        }
      });
    });
  });

  test('chip: enabled and paused looks', async () => {
    const cases = [
      {
        enabled: true,
        text: 'REPORTING ENABLED',
        colour: rgb('#8dff67'),
        glow: true,
      },
      {
        enabled: false,
        text: 'REPORTING PAUSED',
        colour: rgb('#efc075'),
        background: rgb('#352710'),
        border: rgb('#81632b'),
        glow: false,
      },
    ];
    await withAgent({}, async (agent) => {
      let control;
      const setup = async (page) => (control = await controlState(page));
      await withPage(browser, agent, { setup }, async (view) => {
        // Only a true "enabled" gives the enabled look.
        const odd = [null, undefined, 'true', 1].map((enabled) => ({ ...cases[1], enabled }));
        for (const look of [...cases, ...cases, ...odd]) {
          control.patch = { enabled: look.enabled };
          await refreshNow(view.page);
          assert.equal(await view.text('chiptext'), look.text);
          // Checked once the look's transition has run its course.
          await eventually(async () => {
            const chip = await styleOf(view.page, '#chip', ['color', 'background-color', 'border-top-color']);
            const dot = await view.page.locator('#chip').evaluate((e) => {
              const d = [...e.querySelectorAll('*')].find((x) => x.id !== 'chiptext');
              const s = getComputedStyle(d);
              return { background: s.backgroundColor, shadow: s.boxShadow };
            });
            assert.equal(chip.color, look.colour, look.text);
            assert.equal(dot.background, look.colour, `${look.text} dot`);
            assert.equal(dot.shadow !== 'none', look.glow, `${look.text} dot glow: ${dot.shadow}`);
            if (look.background) {
              assert.equal(chip['background-color'], look.background);
              assert.equal(chip['border-top-color'], look.border);
            } else {
              // Dark green under the green text.
              const [r, g, b] = chip['background-color'].match(/\d+/g).map(Number);
              assert.ok(g > r && g > b && g < 80, `dark green chip, got ${chip['background-color']}`);
            }
          }, 3000);
        }
      });
    });
  });

  test('status line and send button follow the snapshot', async () => {
    const success = '2024-05-01T12:34:56+02:00';
    const cases = [
      {
        name: 'reporting after a failure',
        patch: { enabled: true, reporting: true, last_error: 'server returned HTTP 503', last_success: success },
        text: 'Sending report…',
        error: true,
        sendDisabled: true,
      },
      {
        name: 'reporting, no failure before',
        patch: { enabled: true, reporting: true, last_error: '', last_success: '' },
        text: 'Sending report…',
        error: false,
        sendDisabled: true,
      },
      {
        name: 'last attempt failed',
        patch: { enabled: true, reporting: false, last_error: 'server returned HTTP 503', last_success: '' },
        text: 'Last attempt failed: server returned HTTP 503',
        error: true,
        sendDisabled: false,
      },
      {
        name: 'failure wins over an earlier success',
        patch: { enabled: true, reporting: false, last_error: 'Post "https://x.example/": timeout', last_success: success },
        text: 'Last attempt failed: Post "https://x.example/": timeout',
        error: true,
        sendDisabled: false,
      },
      {
        name: 'failure shown even with reporting off',
        patch: { enabled: false, reporting: false, last_error: 'context canceled', last_success: '' },
        text: 'Last attempt failed: context canceled',
        error: true,
        sendDisabled: true,
      },
      {
        name: 'last success',
        patch: { enabled: true, reporting: false, last_error: '', last_success: success },
        text: 'Last successful report: WHEN',
        error: false,
        sendDisabled: false,
      },
      {
        name: 'success after reporting was switched off',
        patch: { enabled: false, reporting: false, last_error: '', last_success: success },
        text: 'Last successful report: WHEN',
        error: false,
        sendDisabled: true,
      },
      {
        name: 'enabled, nothing yet',
        patch: { enabled: true, reporting: false, last_error: '', last_success: '' },
        text: 'Enabled; waiting for first response.',
        error: false,
        sendDisabled: false,
      },
      {
        name: 'off, nothing yet',
        patch: { enabled: false, reporting: false, last_error: '', last_success: '' },
        text: 'Nothing has been sent. Enable contribution to begin.',
        error: false,
        sendDisabled: true,
      },
      {
        name: 'off while an attempt runs',
        patch: { enabled: false, reporting: true, last_error: '', last_success: '' },
        text: 'Sending report…',
        error: false,
        sendDisabled: true,
      },
    ];
    await withAgent({}, async (agent) => {
      let control;
      const setup = async (page) => (control = await controlState(page));
      await withPage(browser, agent, { setup }, async (view) => {
        // The time is shown in the browser's own locale and zone.
        const local = await view.page.evaluate((t) => new Date(t).toLocaleString(), success);
        assert.match(local, /2024/);
        for (const c of [...cases, ...[...cases].reverse()]) {
          control.patch = c.patch;
          await refreshNow(view.page);
          const line = await statusLine(view);
          assert.equal(line.text, c.text.replace('WHEN', local), c.name);
          assertErrorStyle(line, c.error);
          assert.equal(await view.page.locator('#send').isDisabled(), c.sendDisabled, `${c.name}: send`);
          // No other button is ever disabled.
          for (const id of ['save', 'uninstall', 'exit']) {
            assert.equal(await view.page.locator(`#${id}`).isDisabled(), false, `${c.name}: ${id}`);
          }
        }
      });
    });
  });

  test('editing: a form that differs from the agent is marked and kept from refreshes', async () => {
    // [name, trigger, whether the form then differs from the agent's state]
    const triggers = [
      ['no change (refresh overwrites)', null, false],
      ['first switch', (page) => page.locator('#enabled').click(), true],
      ['second switch', (page) => page.locator('#startup').click(), true],
      ['typing in the URL field', (page) => page.locator('#endpoint').pressSequentially('x'), true],
      // An event without a change leaves nothing unsaved.
      ['change event of the URL field', (page) =>
        page.locator('#endpoint').evaluate((e) => e.dispatchEvent(new Event('change'))), false],
      ['a switch changed and changed back', async (page) => {
        await page.locator('#startup').click();
        await page.locator('#startup').click();
      }, false],
    ];
    const later = {
      enabled: true,
      start_with_linux: true,
      endpoint: 'https://elsewhere.example/api/ram/report',
      total_bytes: 17179869184,
      available_bytes: 16716222464,
      reporting: false,
      last_error: '',
    };
    await withAgent({}, async (agent) => {
      for (const [name, trigger, differs] of triggers) {
        let control;
        const setup = async (page) => (control = await controlState(page));
        await withPage(browser, agent, { setup }, async (view) => {
          const { page } = view;
          const form = async () => ({
            enabled: await page.locator('#enabled').isChecked(),
            startup: await page.locator('#startup').isChecked(),
            endpoint: await page.locator('#endpoint').inputValue(),
            status: await view.text('status'),
          });
          if (trigger) {
            await trigger(page);
          }
          const before = await form();
          assert.equal(before.status === UNSAVED, differs, name);
          const marked = () => page.locator('#unsaved').isVisible();
          assert.equal(await marked(), differs, name);
          control.patch = later;
          await refreshNow(page);
          // Cards, chip and the send button always follow the agent.
          assert.equal(await view.text('total'), '16 GiB', name);
          assert.equal(await view.text('available'), '15.57 GiB', name);
          assert.equal(await view.text('chiptext'), 'REPORTING ENABLED', name);
          assert.equal(await page.locator('#send').isDisabled(), false, name);
          assert.equal(await marked(), differs, name);
          if (differs) {
            assert.deepEqual(await form(), before, name);
            assertErrorStyle(await statusLine(view), false);
          } else {
            assert.deepEqual(
              await form(),
              {
                enabled: true,
                startup: true,
                endpoint: later.endpoint,
                status: 'Enabled; waiting for first response.',
              },
              name,
            );
          }
        });
      }
    });
  });

  test('Start with Linux: disabled with the reason where the agent found no manager, enabled where it did', async () => {
    const reason = 'Needs the systemd user service manager, which is not running here.';
    const cases = [
      { name: 'no manager', options: { withoutManager: true }, reachable: false },
      { name: 'a manager', options: {}, reachable: true },
    ];
    for (const c of cases) {
      await withAgent(c.options, async (agent) => {
        let control;
        const setup = async (page) => (control = await controlState(page));
        await withPage(browser, agent, { setup }, async (view) => {
          const { page } = view;
          const startup = page.locator('#startup');
          const note = page.locator('#startupnote');
          const shows = async (reachable, where) => {
            assert.equal(await startup.isDisabled(), !reachable, where);
            assert.equal(await note.isVisible(), !reachable, where);
            if (!reachable) {
              assert.equal(await note.textContent(), reason);
              // Read out with the switch, and set below its own text.
              assert.equal(await startup.getAttribute('aria-describedby'), 'startupnote');
              const underTheSwitchText = await startup.evaluate((switchInput) =>
                switchInput.previousElementSibling.contains(document.getElementById('startupnote')),
              );
              assert.equal(underTheSwitchText, true, where);
            } else {
              assert.equal(await startup.getAttribute('aria-describedby'), null, where);
            }
            // The other controls are not affected.
            for (const id of ['enabled', 'endpoint', 'save', 'uninstall', 'exit']) {
              assert.equal(await page.locator(`#${id}`).isDisabled(), false, `${where}: ${id}`);
            }
          };
          const answer = await fetch(`${agent.origin}/api/state`, { headers: { 'X-RAM-TORMEL-TOKEN': agent.token } });
          const real = await answer.json();
          assert.equal(real.service_manager, c.reachable, c.name);
          await shows(c.reachable, c.name);
          // The page follows the snapshot either way; a snapshot without the
          // member counts as one with a manager.
          for (const [patch, reachable] of [
            [{ service_manager: !c.reachable }, !c.reachable],
            [{ service_manager: c.reachable }, c.reachable],
            [{ service_manager: undefined }, true],
          ]) {
            control.patch = patch;
            await refreshNow(page);
            await shows(reachable, `${c.name}, then ${JSON.stringify(patch)}`);
          }
        });
      });
    }
  });

  test('an unsaved switch survives two polls, marked, until it matches again', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, agent, { clock: true }, async (view) => {
        const { page } = view;
        const asked = view.apiRequests('GET', '/api/state').length;
        await page.locator('#enabled').check();
        for (let poll = 1; poll <= 2; poll += 1) {
          await page.clock.runFor(5000);
          await eventually(async () =>
            assert.equal(view.apiRequests('GET', '/api/state').length, asked + poll),
          );
          await settle();
          assert.equal(await page.locator('#enabled').isChecked(), true);
          const line = await statusLine(view);
          assert.equal(line.text, UNSAVED);
          assertErrorStyle(line, false);
        }
        // Put back as the agent has it: nothing is unsaved any more.
        await page.locator('#enabled').uncheck();
        assert.equal(await view.text('status'), 'Nothing has been sent. Enable contribution to begin.');
        assert.equal((await agent.readSettings()).enabled, false);
      });
    });
  });

  test('a failing state request: its message, or the agent shown as gone', async () => {
    // [name, answer, status line, whether the agent counts as gone]
    const failures = [
      ['error status 500', (route) => route.fulfill({ status: 500, body: 'boom\n' }), /^Local agent not reachable$/, false],
      // This page's token worked before: whoever refuses it now is another agent.
      ['error status 403', (route) => route.fulfill({ status: 403, body: 'Not authorized\n' }), new RegExp(`^${RUNS_ELSEWHERE}$`), true],
      ['success status, not JSON', (route) => route.fulfill({ status: 200, body: '<html>' }), /JSON/, false],
      ['no answer at all', (route) => route.abort('connectionrefused'), new RegExp(`^${NOT_RUNNING}$`), true],
    ];
    await withAgent({}, async (agent) => {
      for (const editing of [false, true]) {
        for (const [name, respond, message, gone] of failures) {
          let control;
          const setup = async (page) => (control = await controlState(page));
          await withPage(browser, agent, { setup }, async (view) => {
            const { page } = view;
            const where = `${name}, editing ${editing}`;
            control.patch = { total_bytes: 17179869184 };
            await refreshNow(page);
            if (editing) {
              await page.locator('#endpoint').fill('https://typed.example/api/ram/report');
            }
            control.respond = respond;
            await refreshNow(page);
            const line = await statusLine(view);
            assert.match(line.text, message, where);
            assertErrorStyle(line, true);
            assert.equal(await view.text('total'), '16 GiB');
            assert.equal(await view.text('chiptext'), gone ? 'AGENT STOPPED' : 'REPORTING PAUSED', where);
            for (const id of ['enabled', 'startup', 'endpoint', 'save', 'uninstall', 'exit']) {
              assert.equal(await page.locator(`#${id}`).isDisabled(), gone, `${where}: ${id}`);
            }

            // The next good answer puts the agent's status back, or the
            // mark of an unsaved edit, which survived.
            control.respond = null;
            await refreshNow(page);
            const next = await statusLine(view);
            assert.equal(await page.locator('#save').isDisabled(), false, where);
            if (editing) {
              assert.equal(next.text, UNSAVED, where);
              assert.equal(await page.locator('#endpoint').inputValue(), 'https://typed.example/api/ram/report');
            } else {
              assert.equal(next.text, 'Nothing has been sent. Enable contribution to begin.', where);
            }
            assertErrorStyle(next, false);
          });
        }
      }
    });
  });

  test('no console error on load: the icon request is answered without the token', async () => {
    await withAgent({}, async (agent) => {
      const messages = [];
      const setup = async (page) => {
        page.on('console', (message) => {
          if (message.type() === 'error') {
            messages.push(message.text());
          }
        });
      };
      await withPage(browser, agent, { setup }, async (view) => {
        // Chromium under Playwright may leave its own icon request out and
        // refuses a script's fetch of that address, so the answer that a
        // browser gets is read here.
        const icon = await fetch(new URL('/favicon.ico', agent.url));
        assert.equal(icon.status, 204);
        assert.equal(icon.headers.get('x-frame-options'), 'DENY');
        assert.equal(await icon.text(), '');
        await refreshNow(view.page);
        await settle();
        assert.deepEqual(messages, []);
        assert.deepEqual(view.problems, []);
      });
    });
  });
});

describe('polling', { timeout: 90000 }, () => {
  test('state is read at load and then every 5000 ms, bypassing the cache', async () => {
    await withAgent({}, async (agent) => {
      // No route at all, so that the requests are seen as the browser sends them.
      await withPage(browser, agent, { clock: true, saveGuard: false }, async (view) => {
        const { page } = view;
        const states = () => view.apiRequests('GET', '/api/state').length;
        assert.equal(states(), 1);
        await page.clock.runFor(4999);
        await settle();
        assert.equal(states(), 1);
        await page.clock.runFor(1);
        await eventually(async () => assert.equal(states(), 2));
        await page.clock.runFor(4999);
        await settle();
        assert.equal(states(), 2);
        await page.clock.runFor(1);
        await eventually(async () => assert.equal(states(), 3));
        await page.clock.runFor(15000);
        await eventually(async () => assert.equal(states(), 6));

        for (const request of view.apiRequests('GET', '/api/state')) {
          const headers = await headersOf(request);
          assert.equal(headers['x-ram-tormel-token'], agent.token);
          // Chromium marks a request that bypasses the cache like this.
          assert.equal(headers['cache-control'], 'no-cache');
          assert.equal(request.body, null);
          assert.equal(request.status, 200);
        }
      });
    });
  });

  test('a new poll does not wait for an unanswered one', async () => {
    await withAgent({}, async (agent) => {
      let hold = false;
      const stuck = [];
      const setup = (page) =>
        page.route(
          (url) => url.pathname === '/api/state',
          async (route) => {
            if (hold) {
              stuck.push(route);
              return;
            }
            await route.continue();
          },
        );
      await withPage(browser, agent, { clock: true, setup }, async (view) => {
        const { page } = view;
        const states = () => view.apiRequests('GET', '/api/state').length;
        hold = true;
        await page.clock.runFor(5000);
        await eventually(async () => assert.equal(stuck.length, 1));
        await page.clock.runFor(5000);
        await eventually(async () => assert.equal(stuck.length, 2));
        hold = false;
        await page.clock.runFor(5000);
        await eventually(async () => assert.equal(states(), 4));
        await eventually(async () =>
          assert.equal(await view.text('status'), 'Nothing has been sent. Enable contribution to begin.'),
        );
        for (const route of stuck) {
          await route.abort().catch(() => {});
        }
      });
    });
  });
});
