// The console page in each engine (Chromium and WebKitGTK), served by the tests' own page server
// in front of the real service that these tests start. The cases are written once and run in each.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  ENGINES,
  ORIGIN,
  PAGE_FILE,
  SELF_TEST_ENTRY,
  artifactsDir,
  closeConsole,
  fieldValue,
  launchEngine,
  openConsole,
  openFramedConsole,
  openServedConsole,
  outputLines,
  pressKey,
  send,
  startService,
  statusText,
  waitForLineCount,
} from './harness.mjs';
import { rawReply, startPageServer } from './page_server.mjs';

const ROCKET = '\u{1F680}';
const READY_TEXT = 'Ready - BB Passport Fullscreen Console';
const VIEWPORT_CONTENT = 'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no';
const GREETING =
  '\nKelvra - QNX ARM\nBackend: ES6+ | Interface: ES5/BB10\n\nExamples:\n' +
  '> let x = 42; x * 2\n> const f = n => n ** 2; f(7)\n> [1,2,3].map(x => x * x)\n\n        ';

// The example buttons: label, the entry between the quotes of its onclick, and what the service answers.
const EXAMPLES = [
  ['Math', '2 + 2', '4'],
  ['let', 'let x = 42; x', '42'],
  ['Arrow', 'const f = x => x * 2; f(21)', '42'],
  ['Array', '[1,2,3].map(x => x**2)', '1,4,9'],
  ['Date', 'new Date().getFullYear()', String(new Date().getFullYear())],
];

// Every element in document order: tag, index of its parent, attributes in source order, and the
// text of an element without children (left out for the style sheet and the script).
const TREE = [
  ['html', -1, []],
  ['head', 0, []],
  ['meta', 1, [['charset', 'UTF-8']], ''],
  ['title', 1, [], 'Kelvra - QNX'],
  ['meta', 1, [['name', 'viewport'], ['content', VIEWPORT_CONTENT]], ''],
  ['style', 1, []],
  ['body', 0, []],
  ['div', 6, [['class', 'console']]],
  ['div', 7, [['class', 'header']], `${ROCKET} Kelvra - QNX 8 ARM`],
  ['div', 7, [['class', 'output'], ['id', 'output']], GREETING],
  ['div', 7, [['class', 'input-area']]],
  ['span', 10, [['class', 'prompt']], 'js>'],
  [
    'input',
    10,
    [
      ['type', 'text'],
      ['class', 'input'],
      ['id', 'cmd'],
      ['placeholder', 'Enter modern JavaScript...'],
      ['autofocus', ''],
    ],
    '',
  ],
  ['div', 7, [['class', 'examples']]],
  ['strong', 13, [], 'Examples:'],
  ['br', 13, [], ''],
  ...EXAMPLES.map(([label, entry]) => ['button', 13, [['class', 'btn'], ['onclick', `run('${entry}')`]], label]),
  ['button', 13, [['class', 'btn'], ['onclick', 'window.clear()']], 'Clear'],
  ['div', 7, [['class', 'status'], ['id', 'status']], READY_TEXT],
  ['script', 6, []],
];

// The style sheet: selector and declarations, in source order, values as written.
const RULES = [
  ['*', [['box-sizing', 'border-box']]],
  [
    'body',
    [
      ['margin', '0'],
      ['padding', '5px'],
      ['font-family', "'Courier New', monospace"],
      ['background', '#1a1a1a'],
      ['color', '#e0e0e0'],
      ['line-height', '1.2'],
      ['font-size', '12px'],
      ['height', '100vh'],
      ['overflow', 'hidden'],
    ],
  ],
  [
    '.console',
    [
      ['width', '100%'],
      ['height', '100vh'],
      ['background', '#2d2d2d'],
      ['display', 'flex'],
      ['flex-direction', 'column'],
      ['border', '1px solid #444'],
      ['border-radius', '4px'],
      ['padding', '8px'],
    ],
  ],
  [
    '.header',
    [
      ['color', '#4FC3F7'],
      ['font-weight', 'bold'],
      ['border-bottom', '1px solid #555'],
      ['padding-bottom', '6px'],
      ['margin-bottom', '8px'],
      ['font-size', '14px'],
      ['text-align', 'center'],
    ],
  ],
  [
    '.output',
    [
      ['flex', '1'],
      ['overflow-y', 'auto'],
      ['background', '#1a1a1a'],
      ['border', '1px solid #555'],
      ['padding', '8px'],
      ['margin-bottom', '8px'],
      ['white-space', 'pre-wrap'],
      ['word-wrap', 'break-word'],
      ['font-size', '11px'],
      ['line-height', '1.3'],
    ],
  ],
  [
    '.input-area',
    [
      ['display', 'flex'],
      ['align-items', 'center'],
      ['background', '#333'],
      ['border', '1px solid #555'],
      ['border-radius', '4px'],
      ['padding', '6px'],
      ['margin-bottom', '8px'],
    ],
  ],
  [
    '.prompt',
    [
      ['color', '#81C784'],
      ['margin-right', '6px'],
      ['font-weight', 'bold'],
      ['font-size', '14px'],
    ],
  ],
  [
    '.input',
    [
      ['flex', '1'],
      ['background', 'transparent'],
      ['border', 'none'],
      ['color', '#e0e0e0'],
      ['font-family', "'Courier New', monospace"],
      ['font-size', '16px'],
      ['outline', 'none'],
      ['-webkit-appearance', 'none'],
      ['-webkit-user-select', 'text'],
      ['touch-action', 'manipulation'],
    ],
  ],
  ['.cmd', [['color', '#81C784']]],
  [
    '.result',
    [
      ['color', '#FFB74D'],
      ['margin-left', '15px'],
    ],
  ],
  [
    '.error',
    [
      ['color', '#E57373'],
      ['margin-left', '15px'],
    ],
  ],
  [
    '.examples',
    [
      ['padding', '6px'],
      ['background', '#333'],
      ['border-radius', '4px'],
      ['margin-bottom', '6px'],
    ],
  ],
  [
    '.btn',
    [
      ['background', '#4CAF50'],
      ['color', 'white'],
      ['border', 'none'],
      ['padding', '3px 6px'],
      ['margin', '1px'],
      ['border-radius', '3px'],
      ['font-family', "'Courier New', monospace"],
      ['font-size', '10px'],
      ['cursor', 'pointer'],
      ['touch-action', 'manipulation'],
    ],
  ],
  ['.btn:hover', [['background', '#66BB6A']]],
  [
    '.status',
    [
      ['text-align', 'center'],
      ['padding', '4px'],
      ['color', '#999'],
      ['font-size', '10px'],
    ],
  ],
];

for (const engineName of ENGINES) {
  describe(engineName, () => {
    let service;
    let server;
    let engine;

    // A service of its own for each engine: what one run defines in the shared context (the
    // example's let x) would clash with the next run's.
    before(async () => {
      service = await startService();
      server = await startPageServer(PAGE_FILE, ORIGIN);
      engine = await launchEngine(engineName);
    });

    after(async () => {
      await engine?.stop();
      await server?.stop();
      await service?.stop();
    });

    // Opens a page, runs the body on it and closes it even when the body fails.
    async function withConsole(options, body) {
      const page = await openConsole(engine, server, options);
      try {
        await body(page);
      } finally {
        await closeConsole(page);
      }
    }

    describe('document as the browser parsed it', () => {
      test('elements, attributes and texts in document order', async () => {
        await withConsole({}, async (page) => {
          const parsed = await page.evaluate(() => {
            const all = Array.from(document.querySelectorAll('*'));
            return all.map((element) => ({
              tag: element.localName,
              parent: all.indexOf(element.parentElement),
              attributes: Array.from(element.attributes, (a) => [a.name, a.value]),
              text: element.children.length === 0 ? element.textContent : null,
            }));
          });
          assert.deepEqual(
            parsed.map((e) => e.tag),
            TREE.map(([tag]) => tag),
          );
          TREE.forEach(([tag, parent, attributes, text], index) => {
            const actual = parsed[index];
            const expected = { tag, parent, attributes, text: text ?? actual.text };
            assert.deepEqual(actual, expected, `element ${index} (${tag})`);
          });
        });
      });

      test('reads as UTF-8 and shows the three distinct titles', async () => {
        await withConsole({}, async (page) => {
          const seen = await page.evaluate(() => ({
            charset: document.characterSet,
            title: document.title,
            header: document.querySelector('.header').textContent,
            greetingFirstLine: document.getElementById('output').textContent.split('\n')[1],
            focused: document.activeElement.id,
            field: document.getElementById('cmd').value,
          }));
          assert.deepEqual(seen, {
            charset: 'UTF-8',
            title: 'Kelvra - QNX',
            header: `${ROCKET} Kelvra - QNX 8 ARM`,
            greetingFirstLine: 'Kelvra - QNX ARM',
            focused: 'cmd',
            field: '',
          });
        });
      });

      test('the style sheet, as written and as the browser lists its rules', async () => {
        await withConsole({}, async (page) => {
          const sourceText = await page.evaluate(() => document.querySelector('style').textContent);
          const written = RULES.map(
            ([selector, declarations]) =>
              `        ${selector} {\n` +
              declarations.map(([name, value]) => `            ${name}: ${value};\n`).join('') +
              '        }\n',
          ).join('');
          assert.equal(sourceText, `\n${written}    `);

          // The browser drops a declaration it cannot parse; comparing its serialization with that of
          // the intended declarations set one by one shows every declaration was taken.
          const listed = await page.evaluate((rules) => {
            const sheets = Array.from(document.styleSheets);
            return {
              sheets: sheets.length,
              rules: Array.from(sheets[0].cssRules, (rule, index) => {
                const scratch = document.createElement('div').style;
                const dropped = [];
                for (const [name, value] of rules[index]?.[1] ?? []) {
                  const before = scratch.length;
                  scratch.setProperty(name, value);
                  if (scratch.length === before && scratch.getPropertyValue(name) === '') dropped.push(name);
                }
                return {
                  selector: rule.selectorText,
                  cssText: rule.style.cssText,
                  intended: scratch.cssText,
                  dropped,
                };
              }),
            };
          }, RULES);
          assert.equal(listed.sheets, 1);
          assert.deepEqual(
            listed.rules.map((r) => r.selector),
            RULES.map(([selector]) => selector),
          );
          for (const rule of listed.rules) {
            assert.deepEqual(rule.dropped, [], `${rule.selector}: declarations the browser rejects`);
            assert.equal(rule.cssText, rule.intended, rule.selector);
          }
        });
      });

      test('the page loads nothing besides itself', async () => {
        await withConsole({}, async (page) => {
          // WebKit lists among the page's resources its own request for the site icon, which the
          // page does not ask for; Chromium does not.
          const loaded = await page.evaluate(() =>
            performance
              .getEntriesByType('resource')
              .map((e) => e.name)
              .filter((name) => new URL(name).pathname !== '/favicon.ico'),
          );
          assert.deepEqual(loaded, []);
        });
      });
    });

    describe('layout on the square screen', () => {
      test('panel, margins and the stacked children', async () => {
        await withConsole({}, async (page) => {
          const box = await page.evaluate(() => {
            const rect = (selector) => {
              const r = document.querySelector(selector).getBoundingClientRect();
              return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
            };
            return {
              layoutWidth: document.documentElement.clientWidth,
              scale: window.visualViewport.scale,
              panel: rect('.console'),
              header: rect('.header'),
              output: rect('.output'),
              inputArea: rect('.input-area'),
              prompt: rect('.prompt'),
              field: rect('#cmd'),
              examples: rect('.examples'),
              status: rect('.status'),
            };
          });
          assert.equal(box.layoutWidth, 480, 'the layout viewport is as wide as the device');
          assert.equal(box.scale, 1);
          // 5px of the body's background left, right and on top; the panel is 100vh tall, so its
          // lowest 5px lie below the viewport.
          assert.deepEqual(box.panel, { left: 5, top: 5, right: 475, bottom: 485 });
          // The panel's 1px border and 8px padding.
          const inner = { left: 5 + 1 + 8, top: 5 + 1 + 8, right: 475 - 1 - 8 };
          for (const name of ['header', 'output', 'inputArea', 'examples', 'status']) {
            assert.equal(box[name].left, inner.left, `${name} left`);
            assert.equal(box[name].right, inner.right, `${name} right`);
          }
          assert.equal(box.header.top, inner.top);
          assert.equal(box.output.top, box.header.bottom + 8);
          assert.equal(box.inputArea.top, box.output.bottom + 8);
          assert.equal(box.examples.top, box.inputArea.bottom + 8);
          assert.equal(box.status.top, box.examples.bottom + 6);
          assert.equal(box.status.bottom, 485 - 1 - 8, 'the output area takes the height that is left');
          // The prompt and the field side by side, centred on one another, the field to the row's end.
          assert.equal(box.field.left, box.prompt.right + 6);
          assert.equal(box.field.right, box.inputArea.right - 1 - 6);
          const middle = (r) => (r.top + r.bottom) / 2;
          assert.ok(Math.abs(middle(box.prompt) - middle(box.field)) <= 1, 'prompt and field centred');
        });
      });

      // Where the example buttons stand: the label's bottom, the distinct tops of the buttons, the
      // gaps between neighbours and whether all stay inside the box.
      function buttonRows(page) {
        return page.evaluate(() => {
          const box = document.querySelector('.examples').getBoundingClientRect();
          const label = document.querySelector('.examples strong').getBoundingClientRect();
          const buttons = Array.from(document.querySelectorAll('.btn'), (b) => b.getBoundingClientRect());
          return {
            labelAlone: buttons.every((b) => b.top >= label.bottom),
            tops: [...new Set(buttons.map((b) => b.top))],
            gaps: buttons.slice(1).map((b, i) => b.left - buttons[i].right),
            inside: buttons.every((b) => b.left >= box.left && b.right <= box.right),
          };
        });
      }

      test('at the device width the buttons share one line below the label', async () => {
        await withConsole({}, async (page) => {
          const rows = await buttonRows(page);
          assert.ok(rows.labelAlone, 'the label stands alone on its line');
          assert.equal(rows.tops.length, 1);
          // Neighbours are apart by their 1px margins and one collapsed space.
          assert.ok(
            rows.gaps.every((gap) => gap > 3 && Math.abs(gap - rows.gaps[0]) < 0.01),
            `gaps ${rows.gaps}`,
          );
        });
      });

      // A window cannot be made this narrow in every browser (MiniBrowser's toolbar holds its window
      // wider), so the page is shown in a frame of that width.
      test('in a narrow window the buttons wrap and the label stays alone', async () => {
        const page = await openFramedConsole(engine, server, 150, 480);
        try {
          const rows = await buttonRows(page);
          assert.equal(await page.evaluate(() => document.documentElement.clientWidth), 150);
          assert.ok(rows.labelAlone, 'the label stands alone on its line');
          assert.ok(rows.tops.length >= 2, `button rows: ${rows.tops.length}`);
          assert.ok(rows.inside, 'the buttons stay inside the box');
        } finally {
          await closeConsole(page);
        }
      });

      test('only the output area scrolls, and long text wraps inside it', async () => {
        await withConsole({}, async (page) => {
          const fixed = () =>
            page.evaluate(() =>
              ['.header', '.input-area', '.examples', '.status'].map((s) => document.querySelector(s).getBoundingClientRect().top),
            );
          const before = await fixed();

          // The first appended line starts below the greeting's tenth line.
          await page.clock.runFor(500);
          await waitForLineCount(page, 2);
          const firstLine = await page.evaluate(() => {
            const output = document.getElementById('output');
            const line = output.firstElementChild;
            return {
              offset: line.getBoundingClientRect().top - output.getBoundingClientRect().top - 1 - 8,
              height: line.getBoundingClientRect().height,
            };
          });
          assert.ok(Math.abs(firstLine.offset - 10 * firstLine.height) < 1, `first line at ${firstLine.offset}px`);

          await send(page, "'row\\n'.repeat(60)");
          await send(page, "'w'.repeat(400)");
          const after = await page.evaluate(() => {
            const output = document.getElementById('output');
            const last = output.lastElementChild.getBoundingClientRect();
            return {
              overflow: output.scrollHeight - output.clientHeight,
              scrollTop: output.scrollTop,
              sideways: output.scrollWidth - output.clientWidth,
              longWordLines: last.height / parseFloat(getComputedStyle(output).lineHeight),
            };
          });
          assert.ok(after.overflow > 0, 'the lines outgrow the output area');
          assert.ok(Math.abs(after.scrollTop - after.overflow) <= 1, 'the area is scrolled to its end');
          assert.equal(after.sideways, 0, 'no sideways scrolling');
          assert.ok(after.longWordLines > 2, 'a word longer than a line is broken inside');
          assert.deepEqual(await fixed(), before, 'header, input row, examples and status stay in place');

          // A wheel over the header and then over the output area: only the latter moves.
          await page.wheel(240, 20, 0, 300);
          await page.wheel(240, 200, 0, -300);
          await page.waitForFunction((top) => document.getElementById('output').scrollTop < top, after.scrollTop);
          assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
        });
      });

      test('a button under the pointer changes colour', async () => {
        await withConsole({}, async (page) => {
          const colour = () => page.evaluate(() => getComputedStyle(document.querySelector('.btn')).backgroundColor);
          assert.equal(await colour(), 'rgb(76, 175, 80)');
          await page.hover('.btn');
          assert.equal(await colour(), 'rgb(102, 187, 106)');
        });
      });
    });

    describe('keyboard', () => {
      test('Enter sends the entry, shows its result and empties the field', async () => {
        await withConsole({}, async (page) => {
          const lines = await send(page, '  6 * 7  ');
          assert.deepEqual(lines, [
            { cls: 'cmd', text: 'js>   6 * 7  ' },
            { cls: 'result', text: '42' },
          ]);
          assert.deepEqual(await page.sent(), ['  6 * 7  ']);
          assert.equal(await fieldValue(page), '');
          assert.equal(await statusText(page), 'Ready');
          assert.deepEqual(await page.evaluate(() => window.__keys.map((k) => [k.key, k.prevented])), [['Enter', false]]);
        });
      });

      const blanks = [
        ['empty', ''],
        ['spaces', '   '],
        ['tabs and spaces', '\t \t'],
        ['no-break and other Unicode spaces', '\u00a0\u2003\u3000\ufeff'],
      ];
      test('a blank entry sends nothing and still empties the field', async () => {
        await withConsole({}, async (page) => {
          for (const [name, entry] of blanks) {
            await page.fill('#cmd', entry);
            assert.equal(await pressKey(page, 'Enter'), false, name);
            assert.equal(await fieldValue(page), '', name);
          }
          // Line terminators cannot be typed into a one-line field; pass them to execute directly.
          await page.evaluate(() => window.execute('\n\r\u2028\u2029\v\f'));
          assert.deepEqual(await outputLines(page), [], 'nothing echoed');
          assert.equal(await statusText(page), READY_TEXT);
          assert.equal(await page.evaluate(() => window.historyIdx), -1, 'the history stays empty');
          // A real entry afterwards is the first and only request.
          await send(page, '1 + 1');
          assert.deepEqual(await page.sent(), ['1 + 1']);
        });
      });

      // Each walk starts with the entries sent in order and a draft typed but not sent.
      const walks = [
        ['up with an empty history changes nothing', [], ['ArrowUp'], ['draft'], [false], -1],
        ['down with an empty history empties the field', [], ['ArrowDown'], [''], [true], 0],
        [
          'up walks back through two entries and stops at the first',
          ['10 + 1', '20 + 2'],
          ['ArrowUp', 'ArrowUp', 'ArrowUp'],
          ['20 + 2', '10 + 1', '10 + 1'],
          [true, true, false],
          0,
        ],
        [
          'down walks forward again and empties the field past the last',
          ['10 + 1', '20 + 2'],
          ['ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowDown'],
          ['20 + 2', '10 + 1', '20 + 2', '', ''],
          [true, true, true, true, true],
          2,
        ],
        [
          'an entry sent twice stands twice',
          ['3 + 3', '3 + 3'],
          ['ArrowUp', 'ArrowUp', 'ArrowUp'],
          ['3 + 3', '3 + 3', '3 + 3'],
          [true, true, false],
          0,
        ],
      ];
      for (const [name, entries, keys, shown, prevented, index] of walks) {
        test(`history: ${name}`, async () => {
          await withConsole({}, async (page) => {
            for (const entry of entries) await send(page, entry);
            await page.fill('#cmd', 'draft');
            const seen = [];
            for (const key of keys) {
              seen.push([await pressKey(page, key), await fieldValue(page)]);
            }
            assert.deepEqual(
              seen,
              keys.map((_, i) => [prevented[i], shown[i]]),
            );
            assert.equal(await page.evaluate(() => window.historyIdx), index);
          });
        });
      }

      test('history: a recalled or edited entry sent again is appended at the end', async () => {
        await withConsole({}, async (page) => {
          await send(page, '10 + 1');
          await send(page, '20 + 2');
          await pressKey(page, 'ArrowUp');
          await pressKey(page, 'ArrowUp');
          await page.press('#cmd', 'Enter');
          assert.deepEqual((await waitForLineCount(page, 6)).slice(4), [
            { cls: 'cmd', text: 'js> 10 + 1' },
            { cls: 'result', text: '11' },
          ]);
          await pressKey(page, 'ArrowUp');
          await page.press('#cmd', 'End');
          await page.type('#cmd', ' + 1');
          await page.press('#cmd', 'Enter');
          await waitForLineCount(page, 8);
          const walk = [];
          for (let i = 0; i < 5; i++) {
            await pressKey(page, 'ArrowUp');
            walk.push(await fieldValue(page));
          }
          assert.deepEqual(walk, ['10 + 1 + 1', '10 + 1', '20 + 2', '10 + 1', '10 + 1']);
          assert.deepEqual(await page.sent(), ['10 + 1', '20 + 2', '10 + 1', '10 + 1 + 1']);
        });
      });
    });

    describe('buttons', () => {
      test('each example replaces the field, is sent, shown and kept in the history', async () => {
        await withConsole({}, async (page) => {
          for (const [label, entry, result] of EXAMPLES) {
            await page.fill('#cmd', 'draft');
            const count = (await outputLines(page)).length;
            await page.clickButton(label);
            assert.equal(await fieldValue(page), '', label);
            const lines = (await waitForLineCount(page, count + 2)).slice(count);
            assert.deepEqual(lines, [
              { cls: 'cmd', text: `js> ${entry}` },
              { cls: 'result', text: result },
            ]);
          }
          assert.deepEqual(
            await page.sent(),
            EXAMPLES.map(([, entry]) => entry),
          );
          const recalled = [];
          for (let i = 0; i < EXAMPLES.length; i++) {
            await pressKey(page, 'ArrowUp');
            recalled.push(await fieldValue(page));
          }
          assert.deepEqual(
            recalled,
            EXAMPLES.map(([, entry]) => entry).reverse(),
          );
        });
      });

      test('Clear leaves only its text, keeps the history and lets a late reply follow', async () => {
        await withConsole({}, async (page) => {
          await send(page, '5 + 5');
          const hold = server.hold();
          await page.fill('#cmd', '7 * 7');
          await page.press('#cmd', 'Enter');
          const late = await hold.next();
          await page.clickButton('Clear');
          const cleared = await page.evaluate(() => {
            const output = document.getElementById('output');
            return { text: output.textContent, children: output.children.length };
          });
          assert.deepEqual(cleared, { text: 'Console cleared.\n\n', children: 0 });
          assert.equal(await statusText(page), 'Executing...', 'the status line is not touched');
          await late.continue();
          assert.deepEqual(await waitForLineCount(page, 1), [{ cls: 'result', text: '49' }]);
          assert.equal(
            await page.evaluate(() => document.getElementById('output').textContent),
            'Console cleared.\n\n49',
          );
          await pressKey(page, 'ArrowUp');
          assert.equal(await fieldValue(page), '7 * 7');
          await pressKey(page, 'ArrowUp');
          assert.equal(await fieldValue(page), '5 + 5');
        });
      });
    });

    describe('requests', () => {
      // The other cases take the page from the tests' own server, to prepare it; this one holds the
      // whole path as a user meets it: the page from the service, the browser's own clock.
      test('the page as the service serves it: the self-test, then an entry typed with Enter', async () => {
        const page = await openServedConsole(engine);
        try {
          assert.deepEqual(await waitForLineCount(page, 2), [
            { cls: 'cmd', text: `js> ${SELF_TEST_ENTRY}` },
            { cls: 'result', text: 'Console Ready! BB Passport Optimized' },
          ]);
          await page.type('#cmd', '[1, 2, 3].map(n => n * 2)');
          await page.press('#cmd', 'Enter');
          assert.deepEqual((await waitForLineCount(page, 4)).slice(2), [
            { cls: 'cmd', text: 'js> [1, 2, 3].map(n => n * 2)' },
            { cls: 'result', text: '2,4,6' },
          ]);
          assert.equal(await statusText(page), 'Ready');
        } finally {
          await closeConsole(page);
        }
      });

      test('the self-test runs half a second after load as the first history entry', async () => {
        const initScript = () => {
          window.__refusals = 0;
          document.addEventListener('fullscreenerror', () => window.__refusals++);
        };
        await withConsole({ initScript }, async (page) => {
          await page.fill('#cmd', 'draft');
          await page.clock.runFor(499);
          assert.deepEqual(await outputLines(page), []);
          await page.clock.runFor(1);
          assert.deepEqual(await waitForLineCount(page, 2), [
            { cls: 'cmd', text: `js> ${SELF_TEST_ENTRY}` },
            { cls: 'result', text: 'Console Ready! BB Passport Optimized' },
          ]);
          assert.equal(await fieldValue(page), 'draft', 'the field is not touched');
          assert.deepEqual(await page.sent(), [SELF_TEST_ENTRY]);
          assert.equal(await pressKey(page, 'ArrowUp'), true);
          assert.equal(await fieldValue(page), SELF_TEST_ENTRY);
          assert.equal(await pressKey(page, 'ArrowUp'), false, 'it is the first entry');
          // The engine's own full-screen request, made without a user's gesture, is refused in both
          // engines, and the page goes on quietly.
          await page.waitForFunction(() => window.__refusals > 0);
          assert.deepEqual(
            await page.evaluate(() => [window.__refusals, document.fullscreenElement]),
            [1, null],
            'the request was made and refused',
          );
          assert.deepEqual(await page.errors(), [], 'a refused full-screen request is not reported');
        });
      });

      // Which full-screen method the timer calls, given the ones the root element has.
      const FULLSCREEN = ['requestFullscreen', 'webkitRequestFullscreen', 'mozRequestFullScreen', 'msRequestFullscreen'];
      const fullscreenCases = [
        ['the standard method first', FULLSCREEN, 'requestFullscreen'],
        ['the webkit method next', FULLSCREEN.slice(1), 'webkitRequestFullscreen'],
        ['the moz method next', FULLSCREEN.slice(2), 'mozRequestFullScreen'],
        ['the ms method last', FULLSCREEN.slice(3), 'msRequestFullscreen'],
        ['none at all', [], null],
        ['a method that throws', ['requestFullscreen:throw'], 'requestFullscreen'],
        ['a method whose promise is refused', ['requestFullscreen:reject'], 'requestFullscreen'],
      ];
      for (const [name, present, expected] of fullscreenCases) {
        test(`full screen: ${name}, then the self-test`, async () => {
          const initScript = (methods) => {
            window.__fullscreenCalls = [];
            for (const name of ['requestFullscreen', 'webkitRequestFullscreen', 'webkitRequestFullScreen', 'mozRequestFullScreen', 'msRequestFullscreen']) {
              delete Element.prototype[name];
            }
            for (const method of methods) {
              const [name, behaviour] = method.split(':');
              Element.prototype[name] = function (...args) {
                window.__fullscreenCalls.push({ name, root: this === document.documentElement, args: args.length });
                if (behaviour === 'throw') throw new TypeError('refused');
                if (behaviour === 'reject') return Promise.reject(new TypeError('refused'));
              };
            }
          };
          await withConsole({ initScript, initArg: present }, async (page) => {
            await page.clock.runFor(500);
            const lines = await waitForLineCount(page, 2);
            assert.equal(lines[0].text, `js> ${SELF_TEST_ENTRY}`);
            const calls = await page.evaluate(() => window.__fullscreenCalls);
            assert.deepEqual(calls, expected ? [{ name: expected, root: true, args: 0 }] : []);
            assert.deepEqual(await page.errors(), [], 'a refusal is not reported');
          });
        });
      }

      test('the status line follows a request', async () => {
        await withConsole({}, async (page) => {
          assert.equal(await statusText(page), READY_TEXT);
          const hold = server.hold();
          await page.fill('#cmd', '8 * 8');
          await page.press('#cmd', 'Enter');
          const request = await hold.next();
          assert.equal(await statusText(page), 'Executing...');
          assert.equal(request.request.contentType, 'text/plain');
          assert.equal(request.request.method, 'POST');
          await request.continue();
          await waitForLineCount(page, 2);
          assert.equal(await statusText(page), 'Ready');
        });
      });

      test('results are shown as text, whatever characters they hold', async () => {
        await withConsole({}, async (page) => {
          await page.clock.runFor(500);
          await waitForLineCount(page, 2);
          const markup = '<b>bold</b> & <i>x</i> &amp;';
          const [echo, result] = await send(page, `'${markup}'`);
          assert.equal(echo.text, `js> '${markup}'`);
          assert.equal(result.text, markup);
          const [, lines] = await send(page, "'one\\ntwo\\nthree'");
          assert.equal(lines.text, 'one\ntwo\nthree');
          const [, unicode] = await send(page, "'h\u00e9llo \u{1F680}'");
          assert.equal(unicode.text, 'h\u00e9llo \u{1F680}', 'sent and shown as UTF-8');
          const [, error] = await send(page, 'noSuchName');
          assert.equal(error.cls, 'result', 'an evaluation error arrives as a result');
          assert.match(error.text, /^Error: ReferenceError: /);
          assert.equal(await statusText(page), 'Ready');
          const shape = await page.evaluate(() => {
            const lines = Array.from(document.getElementById('output').children);
            return {
              elements: lines.reduce((n, line) => n + line.children.length, 0),
              heights: lines.slice(4, 6).map((line) => line.getBoundingClientRect().height),
            };
          });
          assert.equal(shape.elements, 0, 'nothing was taken as markup');
          const [echoHeight, threeLines] = shape.heights;
          assert.ok(Math.abs(threeLines - 3 * echoHeight) < 1, 'three lines within one output line');
          await page.screenshot(path.join(artifactsDir(), `console-${page.engine}.png`));
        });
      });

      // What the page server answers /execute with in place of the service.
      const failures = [
        ['another status code', { reply: rawReply(500, 'application/json', '{"result": "4"}') }, 'HTTP Error: 500'],
        ['not found', { reply: rawReply(404, 'text/plain', 'No such page') }, 'HTTP Error: 404'],
        ['a connection closed without a reply', { close: true }, 'HTTP Error: 0'],
        ['a connection that cannot be made', { refuse: true }, 'HTTP Error: 0'],
        [
          'a reply cut short inside its JSON',
          { reply: rawReply(200, 'application/json', '{"result": "4') },
          'Error parsing response',
        ],
        ['a JSON reply that is no object', { reply: rawReply(200, 'application/json', 'null') }, 'Error parsing response'],
      ];
      for (const [name, fault, line] of failures) {
        test(`failure: ${name}`, async () => {
          await withConsole({}, async (page) => {
            await server.fault(fault);
            const reached = server.sent;
            await page.fill('#cmd', '2 * 2');
            await page.press('#cmd', 'Enter');
            assert.deepEqual(await waitForLineCount(page, 2), [
              { cls: 'cmd', text: 'js> 2 * 2' },
              { cls: 'error', text: line },
            ]);
            assert.equal(await statusText(page), 'Error');
            // Nothing is retried and the next entry goes through as usual.
            await server.pass();
            assert.deepEqual((await send(page, '3 * 3'))[1], { cls: 'result', text: '9' });
            assert.equal(await statusText(page), 'Ready');
            assert.deepEqual(await page.sent(), ['2 * 2', '3 * 3']);
            // When a connection closes with no reply at all, Chromium's network stack sends the
            // request again, once, on a new connection; WebKit's does not. The page sends it once
            // in both.
            if (fault.close) {
              const copies = reached.filter((request) => request.body === '2 * 2').length;
              if (page.engine === 'chromium') assert.ok(copies >= 1 && copies <= 2, `copies: ${copies}`);
              else assert.equal(copies, 1);
            }
          });
        });
      }

      test('failure: an entry too large for the service gets its refusal code', async () => {
        await withConsole({}, async (page) => {
          const entry = `'${'x'.repeat(9000)}'.length`;
          const [echo, line] = await send(page, entry);
          assert.ok(echo.text === `js> ${entry}`, 'the whole entry is echoed');
          assert.deepEqual(line, { cls: 'error', text: 'HTTP Error: 413' });
          assert.equal(await statusText(page), 'Error');
          assert.deepEqual((await send(page, '4 * 4'))[1], { cls: 'result', text: '16' });
        });
      });

      test('replies completing in reverse order are shown in the order they complete', async () => {
        await withConsole({}, async (page) => {
          const hold = server.hold();
          await page.fill('#cmd', "'first'");
          await page.press('#cmd', 'Enter');
          const first = await hold.next();
          await page.fill('#cmd', "'second'");
          await page.press('#cmd', 'Enter');
          await (await hold.next()).continue();
          // While the first reply is outstanding nothing is shown for it.
          const meanwhile = await waitForLineCount(page, 3);
          assert.equal(meanwhile.length, 3);
          assert.equal(await statusText(page), 'Ready');
          await first.continue();
          assert.deepEqual(await waitForLineCount(page, 4), [
            { cls: 'cmd', text: "js> 'first'" },
            { cls: 'cmd', text: "js> 'second'" },
            { cls: 'result', text: 'second' },
            { cls: 'result', text: 'first' },
          ]);
        });
      });
    });
  });
}
