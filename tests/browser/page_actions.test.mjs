// The four buttons against a real agent: what each sends, what the status
// line says afterwards, the follow-up refreshes, and how failures end.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';

import { withAgent } from './support/agent.mjs';
import {
  closeBrowser,
  controlState,
  eventually,
  settle,
  headersOf,
  launchBrowser,
  rgb,
  styleOf,
  withPage,
} from './support/browser.mjs';
import { startReportServer } from './support/reportserver.mjs';

const ERROR_COLOUR = rgb('#ffb29a');
const SAVED = 'Settings saved. Oleb remains disappointed.';
const QUEUED = 'Report queued.';
const UNINSTALLING = 'Uninstalling… you can close this tab.';
const STOPPED_BY_ITSELF = 'Agent stopped. Start it again with: ram-tormel open';
const STOPPED_BY_MANAGER = 'Agent stopped. Restart with: systemctl --user start ram-tormel';
const CONFIRM = 'Uninstall RAM Tormel and delete local settings? Reporting stops immediately.';
const DEVICE = '0123456789abcdef0123456789abcdef';
const UNSAVED = 'Unsaved changes. Press Save settings to apply them.';
const NOT_RUNNING = { text: 'The agent is not running. Start it again with: ram-tormel open', error: true };
const CONTROLS = ['enabled', 'startup', 'endpoint', 'save', 'send', 'uninstall', 'exit'];
const PAUSED_COLOUR = rgb('#efc075');

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await closeBrowser(browser);
});

async function statusLine(view) {
  const { color } = await styleOf(view.page, '#status', ['color']);
  return { text: await view.text('status'), error: color === ERROR_COLOUR };
}

const states = (view) => view.apiRequests('GET', '/api/state').length;

// Whether the "Unsaved changes" mark beside the Save button is in view.
async function unsavedMarked(view) {
  const mark = view.page.locator('#unsaved');
  const shown = await mark.isVisible();
  if (shown) {
    assert.equal(await mark.textContent(), 'Unsaved changes');
  }
  return shown;
}

// The chip says the agent has stopped, in the paused look, and no control
// but the page itself can be used.
async function assertGone(view) {
  assert.equal(await view.text('chiptext'), 'AGENT STOPPED');
  const { color } = await styleOf(view.page, '#chiptext', ['color']);
  assert.equal(color, PAUSED_COLOUR);
  for (const id of CONTROLS) {
    assert.equal(await view.page.locator(`#${id}`).isDisabled(), true, id);
  }
}

// Every request of the script carries the token; every POST is JSON.
async function assertRequestsCarryToken(view, token) {
  const api = view.requests.filter((r) => r.path.startsWith('/api/'));
  assert.ok(api.length > 0);
  for (const request of api) {
    const headers = await headersOf(request);
    assert.equal(headers['x-ram-tormel-token'], token, `${request.method} ${request.path}`);
    if (request.method === 'POST') {
      assert.equal(headers['content-type'], 'application/json', request.path);
      if (request.path !== '/api/settings') {
        assert.equal(request.body, '{}', request.path);
      }
    } else {
      assert.equal(request.method, 'GET');
      assert.ok(['/api/state', '/api/history', '/api/preview'].includes(request.path), request.path);
    }
  }
  // Only the page itself is addressed with the token in its query.
  for (const request of view.requests.filter((r) => !r.path.startsWith('/api/'))) {
    assert.equal(request.path, '/');
  }
}

// Clicks a button and answers the browser's confirmation the given way.
async function click(view, id, confirmAnswer = 'none') {
  const dialogs = [];
  const onDialog = async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (confirmAnswer === 'accept') {
      await dialog.accept();
    } else {
      await dialog.dismiss();
    }
  };
  view.page.on('dialog', onDialog);
  try {
    await view.page.locator(`#${id}`).click();
    return dialogs;
  } finally {
    // The dialog, if any, opens during the click.
    view.page.off('dialog', onDialog);
  }
}

describe('Save settings', { timeout: 90000 }, () => {
  test('a good save sends the form, stores it, and refreshes 1200 ms later', async () => {
    await withAgent({}, async (agent) => {
      const before = await agent.readSettings();
      let control;
      const setup = async (page) => (control = await controlState(page));
      await withPage(browser, agent, { clock: true, setup }, async (view) => {
        const { page } = view;
        await page.locator('#startup').check();
        // Reporting stays off: nothing may be sent to this host.
        await page.locator('#endpoint').fill('  https://reports.example.net/api/ram/report \t');
        await click(view, 'save');
        await eventually(async () => assert.deepEqual(await statusLine(view), { text: SAVED, error: false }));

        const [post] = view.apiRequests('POST', '/api/settings');
        assert.equal(
          post.body,
          '{"enabled":false,"start_with_linux":true,"endpoint":"https://reports.example.net/api/ram/report"}',
        );
        assert.deepEqual(await agent.readSettings(), {
          ...before,
          endpoint: 'https://reports.example.net/api/ram/report',
          start_with_linux: true,
        });
        assert.deepEqual(await agent.systemctlCalls(), ['--user enable ram-tormel.service']);

        // The save ended editing: the follow-up refresh writes the form again.
        control.patch = { endpoint: 'https://after-save.example/api/ram/report' };
        const asked = states(view);
        await page.clock.runFor(1199);
        await settle();
        assert.equal(states(view), asked);
        await page.clock.runFor(1);
        await eventually(async () =>
          assert.equal(await page.locator('#endpoint').inputValue(), 'https://after-save.example/api/ram/report'),
        );
        assert.equal(states(view), asked + 1);
        assert.equal(await view.text('status'), 'Nothing has been sent. Enable contribution to begin.');
        assert.equal(await page.locator('#startup').isChecked(), true);
        await assertRequestsCarryToken(view, agent.token);
      });
    });
  });

  test('a refused save shows the agent’s message and keeps what was typed, marked unsaved', async () => {
    await withAgent({}, async (agent) => {
      const before = await agent.readSettings();
      let control;
      const setup = async (page) => (control = await controlState(page));
      await withPage(browser, agent, { clock: true, setup }, async (view) => {
        const { page } = view;
        assert.equal(await unsavedMarked(view), false);
        await page.locator('#startup').check();
        await page.locator('#endpoint').fill('http://example.com/x');
        assert.deepEqual(await statusLine(view), { text: UNSAVED, error: false });
        assert.equal(await unsavedMarked(view), true);
        await click(view, 'save');
        const refused = { text: 'HTTPS required (HTTP allowed only on localhost)\n', error: true };
        await eventually(async () => assert.deepEqual(await statusLine(view), refused));
        assert.deepEqual(await agent.readSettings(), before);
        assert.deepEqual(await agent.systemctlCalls(), []);
        // Nothing was saved, and the form keeps the user's values to put right.
        const typed = async () => {
          assert.equal(await page.locator('#endpoint').inputValue(), 'http://example.com/x');
          assert.equal(await page.locator('#startup').isChecked(), true);
          assert.equal(await page.locator('#enabled').isChecked(), false);
          assert.equal(await unsavedMarked(view), true);
        };
        await typed();

        // No follow-up refresh; the periodic ones update the cards and leave
        // the form, the mark and the reason alone.
        const asked = states(view);
        await page.clock.runFor(4999);
        await settle();
        assert.equal(states(view), asked);
        const cards = [
          [17179869184, '16 GiB'],
          [1099511627776, '1,024 GiB'],
        ];
        for (const [index, [bytes, shown]] of cards.entries()) {
          control.patch = { total_bytes: bytes, endpoint: 'https://agent.example/api/ram/report' };
          await page.clock.runFor(index === 0 ? 1 : 5000);
          await eventually(async () => assert.equal(await view.text('total'), shown));
          assert.equal(states(view), asked + index + 1);
          await typed();
          assert.deepEqual(await statusLine(view), refused);
        }

        // Putting it right and saving again saves the rest of the form too.
        control.patch = null;
        await page.locator('#endpoint').fill('https://reports.example.org/api/ram/report');
        assert.deepEqual(await statusLine(view), { text: UNSAVED, error: false });
        await click(view, 'save');
        await eventually(async () => assert.deepEqual(await statusLine(view), { text: SAVED, error: false }));
        assert.equal(await unsavedMarked(view), false);
        assert.deepEqual(await agent.readSettings(), {
          ...before,
          endpoint: 'https://reports.example.org/api/ram/report',
          start_with_linux: true,
        });
        assert.deepEqual(await agent.systemctlCalls(), ['--user enable ram-tormel.service']);
        await page.clock.runFor(1200);
        await eventually(async () =>
          assert.equal(await view.text('status'), 'Nothing has been sent. Enable contribution to begin.'),
        );
        assert.equal(await unsavedMarked(view), false);
        await assertRequestsCarryToken(view, agent.token);
      });
    });
  });

  test('a failed autostart switch shows the agent’s 500 message and saves nothing', async () => {
    const output = 'Failed to enable unit: Unit file ram-tormel.service does not exist.';
    await withAgent({ systemctlExit: 1, systemctlOutput: output }, async (agent) => {
      const before = await agent.readSettings();
      await withPage(browser, agent, {}, async (view) => {
        await view.page.locator('#startup').check();
        await click(view, 'save');
        await eventually(async () => {
          const line = await statusLine(view);
          assert.ok(line.text.startsWith('Autostart setting failed: '), line.text);
          assert.ok(line.text.endsWith(`: ${output}\n`), line.text);
          assert.equal(line.error, true);
        });
        assert.deepEqual(await agent.readSettings(), before);
        // The switch stays as the user set it, marked; the reason stays over a poll.
        assert.equal(await view.page.locator('#startup').isChecked(), true);
        assert.equal(await unsavedMarked(view), true);
        await view.page.evaluate(() => refresh());
        const line = await statusLine(view);
        assert.ok(line.text.startsWith('Autostart setting failed: '), line.text);
        assert.equal(await view.page.locator('#startup').isChecked(), true);
        assert.equal(await unsavedMarked(view), true);
      });
    });
  });

  test('a manager gone since the agent started: the switch is offered, and the agent says what it needs', async () => {
    await withAgent({}, async (agent) => {
      const before = await agent.readSettings();
      // The agent learned at start that a manager was there.
      await rm(agent.managerSocket);
      await withPage(browser, agent, {}, async (view) => {
        assert.equal(await view.page.locator('#startup').isDisabled(), false);
        await view.page.locator('#startup').check();
        await click(view, 'save');
        const wanted = {
          text: 'autostart needs the systemd user service manager, which is not running\n',
          error: true,
        };
        await eventually(async () => assert.deepEqual(await statusLine(view), wanted));
        assert.deepEqual(await agent.readSettings(), before);
        assert.deepEqual(await agent.systemctlCalls(), []);
        assert.equal(await view.page.locator('#startup').isChecked(), true);
        assert.equal(await unsavedMarked(view), true);
      });
    });
  });
});

describe('answers to the buttons', { timeout: 120000 }, () => {
  // Answers crafted in the browser, so that every button meets every kind of
  // answer without touching the agent's settings or its process.
  const buttons = [
    { id: 'save', path: '/api/settings', success: SAVED, followUp: 1200 },
    { id: 'send', path: '/api/send', success: QUEUED, followUp: 1500 },
    { id: 'uninstall', path: '/api/uninstall', success: UNINSTALLING, followUp: null, ended: true },
    // Started by the test, not by a manager.
    { id: 'exit', path: '/api/exit', success: STOPPED_BY_ITSELF, followUp: null, ended: true },
  ];
  const long = 'E'.repeat(150) + 'é'.repeat(40) + 'X'.repeat(10) + 'cut here' + 'Z'.repeat(100);
  const answers = [
    { name: 'JSON success', fulfil: { status: 200, body: '{"status":"ok"}\n' }, ok: true },
    { name: 'success that is not JSON', fulfil: { status: 200, body: 'fine' }, ok: true },
    { name: 'success with an empty body', fulfil: { status: 204 }, ok: true },
    {
      name: 'short error',
      fulfil: { status: 400, body: 'Enable contribution first\n' },
      message: 'Enable contribution first\n',
    },
    { name: 'long error cut to 200', fulfil: { status: 500, body: long }, message: long.slice(0, 200) },
    { name: 'error without a body', fulfil: { status: 502, body: '' }, message: '' },
    { name: 'no answer at all', abort: true },
  ];

  for (const button of buttons) {
    test(`${button.id}: success and failure answers`, async () => {
      await withAgent({}, async (agent) => {
        for (const answer of answers) {
          let control;
          let answered = 0;
          const setup = async (page) => {
            control = await controlState(page);
            // The send button needs reporting on to be clickable; the form
            // that the other buttons may send keeps it off.
            control.patch = { enabled: button.id === 'send', reporting: false };
            await page.route(
              (url) => url.pathname === button.path,
              async (route) => {
                answered += 1;
                if (answer.abort) {
                  await route.abort('connectionrefused');
                } else {
                  await route.fulfill(answer.fulfil);
                }
              },
            );
          };
          await withPage(browser, agent, { clock: true, setup }, async (view) => {
            const { page } = view;
            const where = `${button.id}, ${answer.name}`;
            // Editing first, to see whether the answer ends it.
            await page.locator('#endpoint').fill('https://typed.example/api/ram/report');
            const dialogs = await click(view, button.id, 'accept');
            assert.deepEqual(
              dialogs.map((d) => d.message),
              button.id === 'uninstall' ? [CONFIRM] : [],
              where,
            );
            let wanted = answer.ok ? { text: button.success, error: false } : { text: answer.message, error: true };
            if (answer.abort) {
              // Nobody answered: the page shows the agent as gone.
              wanted = NOT_RUNNING;
            }
            // A stop or an uninstall that the agent accepted ends it: the
            // page shows it stopped at once and for good.
            const ended = answer.ok && button.ended;
            await eventually(async () => assert.deepEqual(await statusLine(view), wanted, where));
            assert.equal(answered, 1, where);
            const chip =
              answer.abort || ended ? 'AGENT STOPPED' : button.id === 'send' ? 'REPORTING ENABLED' : 'REPORTING PAUSED';
            assert.equal(await view.text('chiptext'), chip, where);
            for (const id of CONTROLS) {
              const off = answer.abort || ended || (id === 'send' && button.id !== 'send');
              assert.equal(await page.locator(`#${id}`).isDisabled(), off, `${where}: ${id}`);
            }
            // Only a save that the agent took leaves nothing unsaved.
            assert.equal(await unsavedMarked(view), !(button.id === 'save' && answer.ok), where);

            const asked = states(view);
            if (answer.ok && button.followUp) {
              await page.clock.runFor(button.followUp - 1);
              await settle();
              assert.equal(states(view), asked, where);
              await page.clock.runFor(1);
              await eventually(async () => assert.equal(states(view), asked + 1, where));
            } else {
              // Failures and the last two buttons schedule nothing before the next poll.
              await page.clock.runFor(4999);
              await settle();
              assert.equal(states(view), asked, where);
            }

            control.patch = { enabled: false, reporting: false, endpoint: 'https://agent.example/api/ram/report' };
            await page.clock.runFor(5000);
            if (ended) {
              // No poll at all any more, and the view stays as it was.
              await page.clock.runFor(10000);
              await settle();
              assert.equal(states(view), asked, where);
              assert.deepEqual(await statusLine(view), wanted, where);
              assert.equal(await view.text('chiptext'), 'AGENT STOPPED', where);
              for (const id of CONTROLS) {
                assert.equal(await page.locator(`#${id}`).isDisabled(), true, `${where}: ${id}`);
              }
              assert.equal(await page.locator('#endpoint').inputValue(), 'https://typed.example/api/ram/report');
              return;
            }
            await eventually(async () => assert.ok(states(view) > asked, where));
            await eventually(async () => {
              const endpoint = await page.locator('#endpoint').inputValue();
              // A good save ends editing; a failed one keeps what was typed.
              const editingEnded = button.id === 'save' && answer.ok;
              assert.equal(
                endpoint,
                editingEnded ? 'https://agent.example/api/ram/report' : 'https://typed.example/api/ram/report',
                where,
              );
            });
            let after;
            if (answer.ok || answer.abort) {
              // A button's own message gives way to the state; the agent
              // that answers again has every control back.
              after =
                button.id === 'save' && answer.ok
                  ? { text: 'Nothing has been sent. Enable contribution to begin.', error: false }
                  : { text: UNSAVED, error: false };
            } else {
              // A failed action's reason stays.
              after = wanted;
            }
            // The poll's answer fills the form, the line and the chip in
            // turn; each is waited for, not only the first.
            await eventually(async () => assert.deepEqual(await statusLine(view), after, where));
            await eventually(async () => assert.equal(await view.text('chiptext'), 'REPORTING PAUSED', where));
            assert.equal(await page.locator('#save').isDisabled(), false, where);
            assert.equal(await unsavedMarked(view), !(button.id === 'save' && answer.ok), where);
          });
        }
      });
    });
  }

  test('no button is disabled while its request runs', async () => {
    await withAgent({}, async (agent) => {
      const held = [];
      const setup = async (page) => {
        const control = await controlState(page);
        control.patch = { enabled: true, reporting: false };
        await page.route(
          (url) => ['/api/settings', '/api/send', '/api/exit'].includes(url.pathname),
          (route) => held.push(route),
        );
      };
      await withPage(browser, agent, { setup }, async (view) => {
        const disabled = () =>
          view.page.evaluate(() =>
            ['save', 'send', 'uninstall', 'exit'].map((id) => document.getElementById(id).disabled),
          );
        for (const id of ['save', 'send', 'exit']) {
          await click(view, id);
          await eventually(async () => assert.ok(held.length >= 1));
          assert.deepEqual(await disabled(), [false, false, false, false], id);
        }
        assert.equal(held.length, 3);
        assert.equal(await view.text('status'), 'Enabled; waiting for first response.');
        for (const route of held) {
          await route.abort().catch(() => {});
        }
      });
    });
  });
});

describe('Send report now', { timeout: 90000 }, () => {
  test('disabled while reporting is off and while an attempt runs', async () => {
    await withAgent({}, async (agent) => {
      let control;
      const setup = async (page) => (control = await controlState(page));
      await withPage(browser, agent, { setup }, async (view) => {
        const send = view.page.locator('#send');
        // The agent's own answer: reporting off.
        assert.equal(await send.isDisabled(), true);
        const cases = [
          [{ enabled: true, reporting: true }, true],
          [{ enabled: true, reporting: false }, false],
          [{ enabled: false, reporting: false }, true],
        ];
        for (const [patch, wanted] of cases) {
          control.patch = patch;
          await view.page.evaluate(() => refresh());
          assert.equal(await send.isDisabled(), wanted, JSON.stringify(patch));
        }
      });
    });
  });

  test('the agent refuses a report while reporting is off', async () => {
    await withAgent({}, async (agent) => {
      let control;
      const setup = async (page) => {
        control = await controlState(page);
        // The page believes reporting is on; the agent knows better.
        control.patch = { enabled: true };
      };
      await withPage(browser, agent, { setup }, async (view) => {
        await click(view, 'send');
        await eventually(async () =>
          assert.deepEqual(await statusLine(view), { text: 'Enable contribution first\n', error: true }),
        );
        assert.equal(view.apiRequests('POST', '/api/send').length, 1);
        assert.ok(control.answered >= 1);
      });
    });
  });

  test('a report to a loopback endpoint: queued, then the outcome on the status line', async () => {
    const receiver = await startReportServer();
    try {
      const settings = { device_id: DEVICE, endpoint: receiver.url, enabled: true, start_with_linux: false };
      await withAgent({ settings }, async (agent) => {
        // Reporting on at start: one attempt at once.
        await eventually(async () => assert.equal(receiver.received.length, 1));
        await withPage(browser, agent, {}, async (view) => {
          const { page } = view;
          await eventually(async () => {
            await page.evaluate(() => refresh());
            assert.match(await view.text('status'), /^Last successful report: .*\d/);
          });
          assert.equal(await view.text('chiptext'), 'REPORTING ENABLED');
          assert.equal(await page.locator('#enabled').isChecked(), true);
          assert.equal(await page.locator('#endpoint').inputValue(), receiver.url);

          await click(view, 'send');
          await eventually(async () => assert.deepEqual(await statusLine(view), { text: QUEUED, error: false }));
          await eventually(async () => assert.equal(receiver.received.length, 2));
          const report = JSON.parse(receiver.received[1].body);
          assert.equal(report.device_id, DEVICE);
          assert.ok(report.total_bytes >= report.available_bytes && report.available_bytes > 0);

          receiver.status = 503;
          await click(view, 'send');
          await eventually(async () => assert.equal(receiver.received.length, 3));
          // The follow-up refresh shows the failure without further help.
          await eventually(
            async () =>
              assert.deepEqual(await statusLine(view), {
                text: 'Last attempt failed: server returned HTTP 503',
                error: true,
              }),
            4000,
          );
          await assertRequestsCarryToken(view, agent.token);
        });
      });
    } finally {
      await receiver.close();
    }
  });
});

describe('Uninstall and Stop agent', { timeout: 90000 }, () => {
  test('declining the confirmation sends nothing', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, agent, {}, async (view) => {
        const dialogs = await click(view, 'uninstall', 'dismiss');
        assert.deepEqual(dialogs, [{ type: 'confirm', message: CONFIRM }]);
        await view.page.evaluate(() => refresh());
        assert.deepEqual(view.apiRequests('POST'), []);
        assert.equal(await view.text('status'), 'Nothing has been sent. Enable contribution to begin.');
        assert.deepEqual(await agent.systemctlCalls(), []);
        assert.equal(agent.exit, null);
        assert.ok(existsSync(agent.settingsFile));
      });
    });
  });

  test('an accepted uninstall ends the agent; the page shows it stopped at once and asks no more', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, agent, { clock: true }, async (view) => {
        const asked = states(view);
        const dialogs = await click(view, 'uninstall', 'accept');
        assert.deepEqual(dialogs, [{ type: 'confirm', message: CONFIRM }]);
        // The page's clock stands still: this view comes from the answer, not a poll.
        await eventually(async () => assert.deepEqual(await statusLine(view), { text: UNINSTALLING, error: false }));
        await assertGone(view);
        assert.equal(states(view), asked);
        assert.deepEqual(await agent.waitExit(5000), { code: 0, signal: null });
        assert.equal(existsSync(agent.settingsFile), false);
        assert.equal(existsSync(agent.sessionFile), false);
        assert.equal((await agent.systemctlCalls())[0], '--user disable ram-tormel.service');

        await view.page.clock.runFor(15000);
        await settle();
        assert.equal(states(view), asked);
        assert.deepEqual(await statusLine(view), { text: UNINSTALLING, error: false });
        await assertGone(view);
        await assertRequestsCarryToken(view, agent.token);
      });
    });
  });

  test('an uninstall that cannot disable autostart shows the agent’s message and changes nothing', async () => {
    const output = 'Failed to disable unit: Access denied';
    await withAgent({ systemctlExit: 1, systemctlOutput: output }, async (agent) => {
      await withPage(browser, agent, {}, async (view) => {
        await click(view, 'uninstall', 'accept');
        await eventually(async () => {
          const line = await statusLine(view);
          assert.ok(line.text.startsWith('Cannot disable autostart: '), line.text);
          assert.ok(line.text.endsWith(`: ${output}\n`), line.text);
          assert.equal(line.error, true);
        });
        assert.equal(await agent.waitExit(500), null);
        assert.ok(existsSync(agent.settingsFile));
        // The reason stays over a poll; the agent serves on.
        await view.page.evaluate(() => refresh());
        assert.ok((await view.text('status')).startsWith('Cannot disable autostart: '));
        assert.equal(await view.page.locator('#uninstall').isDisabled(), false);
      });
    });
  });

  // How the agent starts again depends on who started it.
  const stops = [
    { name: 'started by itself, no manager', options: { withoutManager: true }, text: STOPPED_BY_ITSELF },
    { name: 'started by itself beside a manager', options: {}, text: STOPPED_BY_ITSELF },
    { name: 'started by the manager', options: { startedByManager: true }, text: STOPPED_BY_MANAGER },
  ];
  for (const stop of stops) {
    test(`Stop agent, ${stop.name}: the stopped view at once, which nothing changes after`, async () => {
      await withAgent(stop.options, async (agent) => {
        let control;
        const setup = async (page) => (control = await controlState(page));
        await withPage(browser, agent, { clock: true, setup }, async (view) => {
          const { page } = view;
          const wanted = { text: stop.text, error: false };
          // A poll under way when the agent stops, answered only after the stop.
          const waiting = [];
          control.respond = (route) => waiting.push(route);
          await page.evaluate(() => {
            refresh();
          });
          await eventually(async () => assert.equal(waiting.length, 1));
          control.respond = null;
          const asked = states(view);

          const exited = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/exit');
          const dialogs = await click(view, 'exit', 'accept');
          assert.deepEqual(dialogs, []);
          assert.equal((await exited).status(), 200);
          // The page's clock stands still: no poll can have made this view.
          await eventually(async () => assert.deepEqual(await statusLine(view), wanted));
          await assertGone(view);
          assert.equal(states(view), asked);

          assert.deepEqual(await agent.waitExit(5000), { code: 0, signal: null });
          // Ended without the orderly shutdown: the session file stays.
          assert.ok(existsSync(agent.sessionFile));

          // The late answer of the earlier poll changes nothing.
          const late = {
            enabled: true,
            start_with_linux: false,
            endpoint: 'https://late.example/api/ram/report',
            total_bytes: 17179869184,
            available_bytes: 16716222464,
            last_attempt: '',
            last_success: '',
            last_error: 'server returned HTTP 503',
            reporting: false,
            interval_minutes: 5,
            started_by: 'itself',
            service_manager: true,
          };
          await waiting[0].fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(late) });
          // Nor do the periodic polls, which have stopped.
          await page.clock.runFor(15000);
          await settle();
          assert.equal(states(view), asked);
          assert.deepEqual(await statusLine(view), wanted);
          await assertGone(view);
          assert.notEqual(await view.text('total'), '16 GiB');
          assert.notEqual(await page.locator('#endpoint').inputValue(), late.endpoint);
          await assertRequestsCarryToken(view, agent.token);
        });
      });
    });
  }

  test('an agent ended otherwise is shown gone by the next poll, and by each one after', async () => {
    await withAgent({}, async (agent) => {
      await withPage(browser, agent, { clock: true }, async (view) => {
        agent.child.kill('SIGTERM');
        assert.deepEqual(await agent.waitExit(5000), { code: 0, signal: null });
        const asked = states(view);
        for (let poll = 1; poll <= 2; poll += 1) {
          await view.page.clock.runFor(5000);
          await eventually(async () => assert.equal(states(view), asked + poll));
          await eventually(async () => assert.deepEqual(await statusLine(view), NOT_RUNNING));
          await assertGone(view);
        }
      });
    });
  });
});
