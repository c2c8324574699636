import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// One script bundle, one stylesheet, content-hashed names, no source maps: the launcher embeds the
// output as a fixed asset table.
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  base: '/',
  build: {
    outDir: process.env.ORVEX_UI_OUT || 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index.[hash].js',
        assetFileNames: 'assets/[name].[hash][extname]',
      },
    },
  },
})
