import { createLogger, defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fontsPlugin } from './scripts/fonts.mjs';

// The font files are emitted under /fonts/ by the fonts plugin, so the stylesheet's absolute
// /fonts/ addresses are meant to stay as written; drop vite's note about them.
const logger = createLogger();
const quiet = (log) => (msg, options) => {
  if (msg.includes('/fonts/') && msg.includes("didn't resolve at build time")) return;
  log(msg, options);
};
logger.warn = quiet(logger.warn);
logger.warnOnce = quiet(logger.warnOnce);

export default defineConfig(({ mode }) => ({
  customLogger: logger,
  plugins: [svelte(), fontsPlugin()],
  base: '/',
  build: {
    outDir: 'dist',
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
  },
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
  },
}));
