// Builds the pages once before the flow tests: the shipped page when dist/ is missing or older than
// its sources, and the variants every time, two at a time.
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { builds, pageRoot, type Build } from './builds';

const sources = ['src', 'public', 'index.html', 'vite.config.ts', 'svelte.config.js', 'package-lock.json'];

function newest(path: string): number {
  const info = statSync(path);
  if (!info.isDirectory()) return info.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newest(join(path, name))));
}

function isFresh(dir: string): boolean {
  const built = statSync(join(dir, 'index.html'), { throwIfNoEntry: false });
  return !!built && built.mtimeMs >= Math.max(...sources.map((name) => newest(join(pageRoot, name))));
}

function build({ dir, appInfo, appResource }: Build): Promise<void> {
  const env = { ...process.env };
  mkdirSync(dir, { recursive: true });
  for (const [variable, document, name] of [
    ['PAGE_APP_INFO', appInfo, 'appInfo.json'],
    ['PAGE_APP_RESOURCE', appResource, 'appResource.json'],
  ] as const) {
    if (!document) continue;
    const path = join(dir, '..', `${name.replace('.json', '')}-${dir.split('/').at(-1)}.json`);
    writeFileSync(path, JSON.stringify(document, null, 2));
    env[variable] = path;
  }
  const vite = join(pageRoot, 'node_modules', 'vite', 'bin', 'vite.js');
  return new Promise((done, fail) => {
    const child = spawn(process.execPath, [vite, 'build', '--outDir', dir, '--emptyOutDir', '--logLevel', 'warn'], {
      cwd: pageRoot,
      env,
      stdio: 'inherit',
    });
    child.on('error', fail);
    child.on('exit', (code) => (code === 0 ? done() : fail(new Error(`building ${dir} failed with status ${code}`))));
  });
}

export default async function setup(): Promise<void> {
  const wanted: Build[] = [builds.purple, builds.green, builds.orange, builds.cyan];
  if (!isFresh(builds.shipped.dir)) wanted.unshift(builds.shipped);
  while (wanted.length) await Promise.all(wanted.splice(0, 2).map(build));
}
