// A static file server for a page build on 127.0.0.1, on a port of the system's choosing.
import { createReadStream, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, resolve, sep } from 'node:path';

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
  '.json': 'application/json',
};

// The policy the installer's shell sends with every file of the page, read from its source so that
// the page is tested under exactly the policy it runs under.
function shellPolicy(): string {
  const source = readFileSync(new URL('../../../src/shell/origin.hpp', import.meta.url), 'utf8');
  const declaration = /content_security_policy\s*=([\s\S]*?);\n/.exec(source);
  if (!declaration) throw new Error('src/shell/origin.hpp declares no content_security_policy');
  return [...declaration[1].matchAll(/"([^"]*)"/g)].map((literal) => literal[1]).join('');
}

const policy = shellPolicy();

export interface Served {
  url: string;
  /** Every path asked for, in order. */
  requests: string[];
  close(): Promise<void>;
}

export async function serve(folder: string): Promise<Served> {
  const root = resolve(folder);
  const requests: string[] = [];
  const server = createServer((request, response) => {
    let path: string;
    try {
      path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    } catch {
      response.writeHead(400).end();
      return;
    }
    requests.push(path);
    const file = resolve(root, `.${path === '/' ? '/index.html' : path}`);
    if (!file.startsWith(root + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': types[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': policy,
    });
    createReadStream(file).pipe(response);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}
