// An exact JSON reader for the node's answers: integers come back as BigInt,
// because reward amounts are unsigned 64-bit and JSON.parse would round any
// of them above 2^53. Other numbers become Number; strings, objects, arrays,
// true, false and null are read as JSON.parse reads them.
(function(relay) {
'use strict';

// Deep enough for any answer of the node, shallow enough for the call stack.
const maxDepth = 64;

function parser(text) {
  let at = 0;

  function fail(what) {
    throw new SyntaxError(what + ' at offset ' + at);
  }

  function skipSpace() {
    while (at < text.length && ' \t\n\r'.includes(text[at])) at++;
  }

  function expect(literal, value) {
    if (text.startsWith(literal, at)) {
      at += literal.length;
      return value;
    }
    return fail('unexpected character');
  }

  function readString() {
    const start = at++;
    while (at < text.length && text[at] !== '"') {
      at += text[at] === '\\' ? 2 : 1;
    }
    if (at >= text.length) fail('unterminated string');
    at++;
    // The token is a complete JSON string; JSON.parse decodes its escapes
    // and rejects raw control characters and bad escapes.
    return JSON.parse(text.slice(start, at));
  }

  function readNumber() {
    const match = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(at));
    if (!match) fail('bad number');
    at += match[0].length;
    return match[2] === undefined && match[3] === undefined ? BigInt(match[0]) : Number(match[0]);
  }

  function readList(close, depth, readItem) {
    at++;
    skipSpace();
    if (text[at] === close) {
      at++;
      return;
    }
    for (;;) {
      readItem(depth + 1);
      skipSpace();
      if (text[at] === close) {
        at++;
        return;
      }
      if (text[at] !== ',') fail('expected \',\' or \'' + close + '\'');
      at++;
    }
  }

  function readValue(depth) {
    if (depth > maxDepth) fail('nested too deeply');
    skipSpace();
    const c = text[at];
    if (c === '{') {
      const object = {};
      readList('}', depth, (inner) => {
        skipSpace();
        if (text[at] !== '"') fail('expected a member name');
        const name = readString();
        skipSpace();
        if (text[at] !== ':') fail('expected \':\'');
        at++;
        Object.defineProperty(object, name, {
          value: readValue(inner),
          enumerable: true,
          writable: true,
          configurable: true,
        });
      });
      return object;
    }
    if (c === '[') {
      const array = [];
      readList(']', depth, (inner) => array.push(readValue(inner)));
      return array;
    }
    if (c === '"') return readString();
    if (c === 't') return expect('true', true);
    if (c === 'f') return expect('false', false);
    if (c === 'n') return expect('null', null);
    return readNumber();
  }

  return function parseAll() {
    const value = readValue(0);
    skipSpace();
    if (at !== text.length) fail('unexpected text after the value');
    return value;
  };
}

// Returns {ok: true, value} or {ok: false, message}.
function parseExact(text) {
  try {
    return {ok: true, value: parser(String(text))()};
  } catch (error) {
    return {ok: false, message: error.message};
  }
}

relay.json = {parseExact};
})((globalThis.Relay = globalThis.Relay || {}));
