import { createReadStream, existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const root = dirname(fileURLToPath(import.meta.url));
const fontPackage = dirname(createRequire(import.meta.url).resolve('@expo-google-fonts/nunito-sans/package.json'));

// The page asks for these names under /font/; the files come from the font's npm package, licence included.
const fontFiles: Record<string, string> = {
  'font/Nunito Sans-Bold600.ttf': join(fontPackage, '600SemiBold/NunitoSans_600SemiBold.ttf'),
  'font/Nunito Sans-Bold700.ttf': join(fontPackage, '700Bold/NunitoSans_700Bold.ttf'),
  'font/OFL.txt': join(fontPackage, 'LICENSE_FONT'),
};

// A style sheet of its own beside the fonts, linked from index.html after the build has resolved
// its URLs (the files exist only in the output); the page's policy refuses inline styles.
const fontFaces = `
@font-face { font-family: 'Nunito Sans-Regular'; src: url('/font/Nunito Sans-Bold600.ttf') format('truetype'); font-weight: 100 900; font-display: block; }
@font-face { font-family: 'Nunito Sans-Bold'; src: url('/font/Nunito Sans-Bold700.ttf') format('truetype'); font-weight: 100 900; font-display: block; }
`;

const fontSheet = 'font/fonts.css';

function nunitoSans(): Plugin {
  return {
    name: 'nunito-sans',
    transformIndexHtml: {
      order: 'post',
      handler: () => [
        { tag: 'link', attrs: { rel: 'stylesheet', href: `/${fontSheet}`, 'data-fonts': '' }, injectTo: 'head' },
      ],
    },
    generateBundle() {
      for (const [fileName, source] of Object.entries(fontFiles)) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(source) });
      }
      this.emitFile({ type: 'asset', fileName: fontSheet, source: fontFaces });
    },
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const name = decodeURIComponent((request.url ?? '').split('?')[0]).slice(1);
        if (name === fontSheet) {
          response.setHeader('Content-Type', 'text/css; charset=utf-8');
          response.end(fontFaces);
          return;
        }
        const file = fontFiles[name];
        if (!file) return next();
        response.setHeader('Content-Type', name.endsWith('.ttf') ? 'font/ttf' : 'text/plain; charset=utf-8');
        createReadStream(file).pipe(response);
      });
    },
  };
}

// The two configuration documents are compiled in; another product's or brand's build (and the
// page tests) point these variables at its own documents.
function configDocument(variable: string, fallback: string): string {
  const chosen = process.env[variable];
  if (!chosen) return resolve(root, fallback);
  const path = resolve(chosen);
  if (!existsSync(path)) throw new Error(`${variable} names ${path}, which does not exist`);
  return path;
}

export default defineConfig({
  plugins: [svelte(), nunitoSans()],
  resolve: {
    alias: [
      { find: /^\$config\/appInfo\.json$/, replacement: configDocument('PAGE_APP_INFO', 'src/config/appInfo.json') },
      { find: /^\$config\/appResource\.json$/, replacement: configDocument('PAGE_APP_RESOURCE', 'src/config/appResource.json') },
    ],
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
