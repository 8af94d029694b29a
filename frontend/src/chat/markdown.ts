// Markdown to safe HTML for the conversation: markdown-it without raw HTML, code highlighted with
// highlight.js, and the result sanitised by DOMPurify, so that text from a model or a tool can
// never run script in the page (no event handlers, no javascript: links).
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import MarkdownIt from "markdown-it";

const languages = { bash, c, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml };
for (const [name, language] of Object.entries(languages)) hljs.registerLanguage(name, language);
hljs.registerAliases(["sh", "shell", "zsh"], { languageName: "bash" });
hljs.registerAliases(["js", "jsx", "mjs"], { languageName: "javascript" });
hljs.registerAliases(["ts", "tsx"], { languageName: "typescript" });
hljs.registerAliases(["html", "svg"], { languageName: "xml" });
hljs.registerAliases(["py"], { languageName: "python" });
hljs.registerAliases(["rs"], { languageName: "rust" });
hljs.registerAliases(["yml"], { languageName: "yaml" });
hljs.registerAliases(["h", "hpp", "cc"], { languageName: "cpp" });

// Highlighted code as HTML; plain escaped text for a language that is not known.
export function highlight(code: string, language: string): string {
  const name = language.trim().toLowerCase();
  if (name && hljs.getLanguage(name)) {
    return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  }
  return md.utils.escapeHtml(code);
}

const md = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight: (code, language) => `<pre class="code"><code class="hljs">${highlight(code, language)}</code></pre>`,
});

// Only addresses with a scheme become links: a file name such as README.md is not a site.
md.linkify.set({ fuzzyLink: false, fuzzyEmail: false });

// The page loads nothing from elsewhere: an image of the text is shown only when it is inline
// data; one at an address becomes a link to it, and one at a relative path its text.
const renderImage = md.renderer.rules.image!;
md.renderer.rules.image = (tokens, index, options, env, self) => {
  const token = tokens[index];
  const source = token.attrGet("src") ?? "";
  if (/^data:image\//i.test(source)) return renderImage(tokens, index, options, env, self);
  const label = md.utils.escapeHtml(self.renderInlineAsText(token.children ?? [], options, env) || source);
  return /^https?:/i.test(source) ? `<a href="${md.utils.escapeHtml(source)}">${label}</a>` : label;
};

// A code block, fenced or indented, with `env.codeControl` (markup of the caller's) before it.
type RenderEnv = { codeControl?: string };
for (const rule of ["fence", "code_block"] as const) {
  const render = md.renderer.rules[rule]!;
  md.renderer.rules[rule] = (tokens, index, options, env: RenderEnv, self) => {
    const block = render(tokens, index, options, env, self);
    return env.codeControl ? `<div class="code-block">${env.codeControl}${block}</div>` : block;
  };
}

let purifier: ReturnType<typeof DOMPurify> | null = null;

function sanitizer(): ReturnType<typeof DOMPurify> {
  if (!purifier) {
    purifier = DOMPurify(window);
    // Links never replace the application's page; they are shown, not followed in place.
    purifier.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A") node.setAttribute("rel", "noopener noreferrer");
    });
  }
  return purifier;
}

// `codeControl`: markup put before each code block (its copy control), inside the block's box.
export function renderMarkdown(source: string, codeControl?: string): string {
  const env: RenderEnv = { codeControl };
  return sanitizer().sanitize(md.render(source, env), { USE_PROFILES: { html: true } });
}
