// Fails the build unless dist holds exactly the three assets that the program embeds: the page,
// one script and one stylesheet, with no inline script in the page.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const expected = ['assets/app.css', 'assets/app.js', 'index.html'];

function list(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? list(path) : [relative(dist, path)];
  });
}

const problems = [];
const found = list(dist).sort();
if (JSON.stringify(found) !== JSON.stringify(expected)) {
  problems.push(`dist holds ${found.join(', ')}; expected ${expected.join(', ')}`);
}
const html = readFileSync(join(dist, 'index.html'), 'utf8');
for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  if (!/\bsrc=/.test(match[1]) || match[2].trim() !== '') problems.push('index.html has an inline script');
}
if (!html.includes('src="/assets/app.js"') || !html.includes('href="/assets/app.css"')) {
  problems.push('index.html does not load /assets/app.js and /assets/app.css');
}
const bundle = readFileSync(join(dist, 'assets/app.js'), 'utf8');
if (/\beval\(|new Function\(/.test(bundle)) problems.push('the bundle uses eval or new Function');

if (problems.length > 0) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log('dist: index.html, assets/app.js, assets/app.css');
