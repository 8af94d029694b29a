import { describe, expect, it } from "vitest";
import { renderMarkdown } from "../src/chat/markdown";

function parse(html: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = html;
  return root;
}

// Every attribute of every element whose name starts with "on", and every link or source that
// would run script.
function scriptVectors(root: HTMLElement): string[] {
  const found: string[] = [];
  for (const element of root.querySelectorAll("*")) {
    for (const attribute of element.attributes) {
      if (attribute.name.toLowerCase().startsWith("on")) found.push(`${element.tagName}[${attribute.name}]`);
      if (["href", "src", "xlink:href", "action"].includes(attribute.name) && /^\s*(javascript|vbscript|data:text\/html)/i.test(attribute.value)) {
        found.push(`${element.tagName}[${attribute.name}=${attribute.value}]`);
      }
    }
    if (["SCRIPT", "IFRAME", "OBJECT", "EMBED", "STYLE"].includes(element.tagName)) found.push(element.tagName);
  }
  return found;
}

describe("renderMarkdown", () => {
  const attacks = [
    ["an image with onerror", '<img src=x onerror="alert(1)">'],
    ["a script element", "<script>alert(1)</script>"],
    ["a javascript: link", "[click](javascript:alert(1))"],
    ["a javascript: link with entities", "[click](jav&#x61;script:alert(1))"],
    ["an autolinked javascript: address", "<javascript:alert(1)>"],
    ["an svg with onload", '<svg onload="alert(1)"></svg>'],
    ["an iframe", '<iframe src="https://example.com"></iframe>'],
    ["a data: html link", "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
    ["an event handler inside a fenced block's language", '```js" onmouseover="alert(1)\ncode\n```'],
  ];
  it.each(attacks)("never lets %s run script", (_, source) => {
    expect(scriptVectors(parse(renderMarkdown(source)))).toEqual([]);
  });

  it("shows raw HTML as text instead of markup", () => {
    const root = parse(renderMarkdown('<img src=x onerror="alert(1)">'));
    expect(root.querySelector("img")).toBeNull();
    expect(root.textContent).toContain("<img");
  });

  const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  const images: [string, string, { img: string | null; href: string | null; text: string }][] = [
    ["an image at an address becomes a link to it", "![the logo](https://example.com/logo.png)", { img: null, href: "https://example.com/logo.png", text: "the logo" }],
    ["an image at a relative path becomes its text", "![chart](plots/chart.png)", { img: null, href: null, text: "chart" }],
    ["an image without text at an address shows the address", "![](http://example.com/a.png)", { img: null, href: "http://example.com/a.png", text: "http://example.com/a.png" }],
    ["an inline image is shown", `![dot](${pixel})`, { img: pixel, href: null, text: "" }],
  ];
  it.each(images)("loads nothing from elsewhere: %s", (_, source, want) => {
    const root = parse(renderMarkdown(source));
    expect(root.querySelector("img")?.getAttribute("src") ?? null).toBe(want.img);
    expect(root.querySelector("a")?.getAttribute("href") ?? null).toBe(want.href);
    expect(root.textContent?.trim()).toBe(want.text);
  });

  it("renders ordinary Markdown: emphasis, lists, links, tables and highlighted code", () => {
    const root = parse(
      renderMarkdown("**bold** and `code`\n\n- one\n- two\n\n[site](https://example.com)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```ts\nconst x: number = 1;\n```"),
    );
    expect(root.querySelector("strong")?.textContent).toBe("bold");
    expect(root.querySelectorAll("li")).toHaveLength(2);
    const link = root.querySelector("a")!;
    expect(link.getAttribute("href")).toBe("https://example.com");
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
    expect(root.querySelectorAll("td")).toHaveLength(2);
    expect(root.querySelector("pre.code code .hljs-keyword")?.textContent).toBe("const");
  });

  it("links addresses with a scheme but not file names", () => {
    const root = parse(renderMarkdown("see https://example.com/docs and README.md or main.rs"));
    expect([...root.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://example.com/docs"]);
  });

  it("escapes code of an unknown language", () => {
    const root = parse(renderMarkdown("```nosuchlang\n<b>x</b>\n```"));
    expect(root.querySelector("pre.code b")).toBeNull();
    expect(root.querySelector("pre.code")?.textContent).toContain("<b>x</b>");
  });
});
