// Serves and emits the font files under the "/fonts/" names the stylesheet uses, taken from the
// @fontsource packages (nothing is downloaded or committed), and their licence as "/fonts/OFL.txt".
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);

function pkgFile(pkg, file) {
  return join(dirname(require.resolve(`${pkg}/package.json`)), 'files', file);
}

export const FONT_FILES = {
  'Lora-Regular.woff2': pkgFile('@fontsource/lora', 'lora-latin-400-normal.woff2'),
  'Lora-Italic.woff2': pkgFile('@fontsource/lora', 'lora-latin-400-italic.woff2'),
  'Lora-Bold.woff2': pkgFile('@fontsource/lora', 'lora-latin-700-normal.woff2'),
  'Lora-BoldItalic.woff2': pkgFile('@fontsource/lora', 'lora-latin-700-italic.woff2'),
  'DMMono-Light.woff2': pkgFile('@fontsource/dm-mono', 'dm-mono-latin-300-normal.woff2'),
  'DMMono-Medium.woff2': pkgFile('@fontsource/dm-mono', 'dm-mono-latin-500-normal.woff2'),
  'Inter-Variable.woff2': pkgFile('@fontsource-variable/inter', 'inter-latin-wght-normal.woff2'),
};

/** The fonts' licence (SIL Open Font License 1.1), each family's notice and licence as its package ships them. */
const LICENCES = [
  ['Lora', '@fontsource/lora'],
  ['DM Mono', '@fontsource/dm-mono'],
  ['Inter', '@fontsource-variable/inter'],
];

export function licenceText() {
  return LICENCES.map(([family, pkg]) => {
    const text = readFileSync(join(dirname(require.resolve(`${pkg}/package.json`)), 'LICENSE'), 'utf8').trimEnd();
    return `${family}\n${'='.repeat(family.length)}\n\n${text}\n`;
  }).join('\n\n');
}

export function fontsPlugin() {
  return {
    name: 'velbrin-fonts',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const m = /^\/fonts\/([^/?#]+)/.exec(req.url ?? '');
        if (m?.[1] === 'OFL.txt') {
          res.setHeader('Content-Type', 'text/plain; charset=utf-8');
          return res.end(licenceText());
        }
        const src = m && FONT_FILES[m[1]];
        if (!src) return next();
        res.setHeader('Content-Type', 'font/woff2');
        res.end(readFileSync(src));
      });
    },
    generateBundle() {
      for (const [name, src] of Object.entries(FONT_FILES)) {
        this.emitFile({ type: 'asset', fileName: `fonts/${name}`, source: readFileSync(src) });
      }
      // shipped beside the fonts, never loaded by the page
      this.emitFile({ type: 'asset', fileName: 'fonts/OFL.txt', source: licenceText() });
    },
  };
}
