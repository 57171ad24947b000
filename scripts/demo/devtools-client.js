// The demo's DevTools client: through the bridge's local DevTools port it opens a page in the
// remote Chromium, navigates it to the local site and prints what the page shows, one JSON line.
// Usage: node devtools-client.js <devtools port> <url>
'use strict';
const CDP = require('chrome-remote-interface');

async function main() {
  const [port, url] = [Number(process.argv[2]), process.argv[3]];
  const where = { host: '127.0.0.1', port };
  const version = await CDP.Version(where);
  const target = await CDP.New({ ...where, url: 'about:blank' });
  const client = await CDP({ ...where, target });
  try {
    const { Page, Runtime } = client;
    await Page.enable();
    const loaded = Page.loadEventFired();
    const { errorText } = await Page.navigate({ url });
    if (errorText) throw new Error(`navigation failed: ${errorText}`);
    await loaded;
    const { result } = await Runtime.evaluate({
      expression: 'JSON.stringify({title: document.title, text: document.body.innerText})',
      returnByValue: true,
    });
    const page = JSON.parse(result.value);
    console.log(JSON.stringify({ browser: version.Browser, protocol: version['Protocol-Version'], ...page }));
  } finally {
    await client.close();
    await CDP.Close({ ...where, id: target.id });
  }
}

const limit = setTimeout(() => {
  console.error('devtools-client: no answer within 90 s');
  process.exit(1);
}, 90000);
main().then(() => clearTimeout(limit), (err) => {
  console.error(`devtools-client: ${err.message}`);
  process.exit(1);
});
