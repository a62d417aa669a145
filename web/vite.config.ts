// Builds the one-page front end into ../dist: one page, one script, one style sheet, the
// font files the interface needs and the images, under fixed names so the native asset
// table and the committed build stay stable from one build to the next.
import { defineConfig, type Plugin } from 'vite';

// The page is served from the app's own URI scheme, where module scripts and CORS-mode
// requests are a needless risk: emit a classic deferred script and plain links instead.
function classicScript(): Plugin {
  return {
    name: 'quillmoth-classic-script',
    enforce: 'post',
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin src="([^"]+)"><\/script>/, '<script defer src="$1"></script>')
        .replace(/ crossorigin/g, '');
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [classicScript()],
  publicDir: 'public',
  build: {
    // QM_OUT_DIR lets the check build elsewhere and compare, leaving dist/ untouched.
    outDir: process.env.QM_OUT_DIR || '../dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        format: 'iife',
        inlineDynamicImports: true,
        entryFileNames: 'assets/app.js',
        assetFileNames: (info) =>
          (info.name ?? '').endsWith('.css') ? 'assets/app.css' : 'assets/[name][extname]',
      },
    },
  },
});
