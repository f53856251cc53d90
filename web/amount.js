// Amount checks of the staking console: an amount is a whole number of the
// token's smallest unit from 0 to 2^64 - 1. The digits stay text (and BigInt
// for comparisons) so no amount is ever rounded through a floating-point value.
(function(relay) {
'use strict';

const maxAmount = 18446744073709551615n;  // 2^64 - 1

// Reads the text of an amount field. Returns {ok: true, digits} with the
// amount's canonical decimal digits (no sign, no leading zeros), ready to be
// written into a JSON body as a bare number, or {ok: false, message}.
function parseAmount(text) {
  const trimmed = String(text).trim();
  if (trimmed === '') {
    return {ok: false, message: 'Enter an amount.'};
  }
  if (!/^[0-9]+$/.test(trimmed)) {
    return {
      ok: false,
      message: 'The amount must be a whole number of units, written with the digits 0-9 only.',
    };
  }
  const value = BigInt(trimmed);
  if (value > maxAmount) {
    return {ok: false, message: 'The amount must be at most ' + maxAmount + '.'};
  }
  return {ok: true, digits: value.toString()};
}

relay.amount = {
  parseAmount,
  maxAmount
};
})((globalThis.Relay = globalThis.Relay || {}));
