// A small sequential test runner for the web suites: each case runs after the
// one before it (the browser cases share one node, whose state they build up),
// failures are printed with their cause, and the run closes with one line
// "<suite>: N passed, N failed" and a matching exit status.
const cases = [];

export function test(name, fn) {
  cases.push({name, fn});
}

// Runs every registered case, then `cleanup` (always), and exits.
export async function run(suite, cleanup = async () => {}) {
  let passed = 0;
  let failed = 0;
  try {
    for (const {name, fn} of cases) {
      const started = Date.now();
      try {
        await fn();
        passed++;
        console.log(`ok   ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
      } catch (error) {
        failed++;
        console.log(
            `FAIL ${name}\n     ${String(error?.stack || error).replace(/\n/g, '\n     ')}`);
      }
    }
  } finally {
    try {
      await cleanup();
    } catch (error) {
      failed++;
      console.log(`FAIL cleanup: ${error?.message || error}`);
    }
  }
  console.log(`${suite}: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}
