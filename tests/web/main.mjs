// Entry of a web suite: `node main.mjs <suite> <test file>`. Loads the test
// file, whose cases run and report through runner.mjs; a file that cannot
// even be loaded (a missing package, a syntax error) still ends the run with
// the suite's closing line and a failing status.
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [suite, file] = process.argv.slice(2);
try {
  await import(pathToFileURL(path.resolve(file)).href);
} catch (error) {
  console.log(`FAIL loading ${file}\n     ${error?.stack || error}`);
  console.log(`${suite}: 0 passed, 1 failed`);
  process.exit(1);
}
