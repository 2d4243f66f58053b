#!/usr/bin/env node
// Writes the minified form of a stylesheet: comments dropped, white space collapsed and removed
// where no token needs it. Strings are copied unchanged. The npm package of new.css ships only
// its full source, so `npm ci` runs this to make the new.min.css that the hub serves.
//
//   node scripts/minify-css.js IN.css OUT.css
'use strict';
const fs = require('fs');

// White space is dropped after these characters and before the ones in noSpaceBefore. A space
// before ':' is kept: in a selector "a :hover" and "a:hover" differ.
const noSpaceAfter = new Set(['{', '}', ';', ',', '>', ':']);
const noSpaceBefore = new Set(['{', '}', ';', ',', '>']);

function minify(css) {
  let out = '';
  let space = false;
  const emit = (text) => {
    if (space && out !== '' && !noSpaceAfter.has(out[out.length - 1]) && !noSpaceBefore.has(text[0])) {
      out += ' ';
    }
    space = false;
    out += text;
  };
  let i = 0;
  while (i < css.length) {
    const c = css[i];
    if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      i = end < 0 ? css.length : end + 2;
      space = true;
    } else if (/\s/.test(c)) {
      i++;
      space = true;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < css.length && css[j] !== c) j += css[j] === '\\' ? 2 : 1;
      emit(css.slice(i, j + 1));
      i = j + 1;
    } else {
      if (c === '}' && out.endsWith(';')) out = out.slice(0, -1);
      emit(c);
      i++;
    }
  }
  return out + '\n';
}

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: minify-css.js IN.css OUT.css');
  process.exit(2);
}
fs.writeFileSync(output, minify(fs.readFileSync(input, 'utf8')));
