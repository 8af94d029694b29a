// The annotation overlay of the preview: loaded into every proxied page, it talks to the preview
// panel (the parent window) only through window messages.
(function() {
'use strict';
if (window.__KELVANE_ANNOTATE__) return;
window.__KELVANE_ANNOTATE__ = true;

var SOURCE_OUT = 'kelvane-preview';
var SOURCE_IN = 'kelvane-parent';
var ACCENT = '#2563eb';
var FONT = 'font:13px system-ui,-apple-system,"Segoe UI",sans-serif;';

// The page's own scripts share this window and may post anything to the panel. The proxy puts
// this script first in the document, so it runs before any of them: it takes what it relies on
// now, before a page script can replace it, and draws a nonce for this load that only its own
// messages carry. The panel trusts the one nonce announced ("overlay-ready") before the frame
// finished loading the document.
var PARENT = window.parent;
var apply = Reflect.apply;
var addListener = EventTarget.prototype.addEventListener;
var emptyObject = Object.create.bind(null, null);
var NONCE = (function() {
  var bytes = new Uint8Array(16);
  window.crypto.getRandomValues(bytes);
  var text = '';
  for (var i = 0; i < bytes.length; i++) text += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  return text;
})();

function post(type, members) {
  // Without a prototype, no setter a page put on Object.prototype sees the message (and its
  // nonce) while it is filled in.
  var message = emptyObject();
  message.source = SOURCE_OUT;
  message.type = type;
  message.nonce = NONCE;
  if (members)
    for (var key in members) message[key] = members[key];
  try {
    PARENT.postMessage(message, '*');
  } catch (e) {
  }
}

// The user's own input and the panel's own messages only: a page's synthetic events (click(),
// dispatchEvent, a constructed MessageEvent) are not trusted.
function listen(target, type, handler, options) {
  apply(addListener, target, [
    type,
    function(event) {
      if (event.isTrusted) return handler(event);
    },
    options
  ]);
}

post('overlay-ready');

// Page title reporting.
function reportPageTitle() {
  var title = (document.title || '').trim();
  if (title) post('page-title', {title : title});
}
var watchedTitle = null;
var titleObserver = new MutationObserver(reportPageTitle);
function watchTitle() {
  var title = document.querySelector('title');
  if (title === watchedTitle) return;
  titleObserver.disconnect();
  watchedTitle = title;
  if (title) titleObserver.observe(title, {childList : true, characterData : true, subtree : true});
}
reportPageTitle();
document.addEventListener('DOMContentLoaded', reportPageTitle);
window.addEventListener('load', reportPageTitle);
if (document.head) {
  watchTitle();
  new MutationObserver(watchTitle).observe(document.head, {childList : true});
}

// The editable properties in the editor's order: the key, the CSS property the live preview
// writes, whether plain numbers get "px", the editor's label and the label of automatic comments.
var PROPS = [
  [ 'text', null, false, '文本', 'text' ],
  [ 'textColor', 'color', false, '文本颜色', 'color' ],
  [ 'backgroundColor', 'backgroundColor', false, '背景', 'background' ],
  [ 'opacity', 'opacity', false, 'Opacity', 'opacity' ],
  [ 'fontFamily', 'fontFamily', false, '字体', 'font-family' ],
  [ 'fontSize', 'fontSize', true, '字号', 'font-size' ],
  [ 'fontWeight', 'fontWeight', false, '字重', 'font-weight' ],
  [ 'borderRadius', 'borderRadius', true, '边框圆角半径', 'border-radius' ],
  [ 'borderColor', 'borderColor', false, '边框颜色', 'border-color' ],
  [ 'borderWidth', 'borderWidth', true, '边框宽度', 'border-width' ],
  [ 'width', 'width', true, '宽度', 'width' ],
  [ 'height', 'height', true, '高度', 'height' ],
  [ 'paddingTop', 'paddingTop', true, '内边距', 'padding-top' ],
  [ 'paddingRight', 'paddingRight', true, '内边距', 'padding-right' ],
  [ 'paddingBottom', 'paddingBottom', true, '内边距', 'padding-bottom' ],
  [ 'paddingLeft', 'paddingLeft', true, '内边距', 'padding-left' ],
  [ 'marginTop', 'marginTop', true, '外边距', 'margin-top' ],
  [ 'marginRight', 'marginRight', true, '外边距', 'margin-right' ],
  [ 'marginBottom', 'marginBottom', true, '外边距', 'margin-bottom' ],
  [ 'marginLeft', 'marginLeft', true, '外边距', 'margin-left' ]
].map(function(row) {
  return {
    key : row[0],
    css : row[1],
    px : row[2],
    label : row[3],
    change : row[4],
    colour : /Color$/.test(row[0])
  };
});
var NUMBER_DEFAULTS = {opacity : '1', borderRadius : '0', borderWidth : '0'};
PROPS.forEach(function(p) {
  if (/^(padding|margin)/.test(p.key)) NUMBER_DEFAULTS[p.key] = '0';
});

function originalKey(key) { return 'original' + key.charAt(0).toUpperCase() + key.slice(1); }

function roundedNumber(value) {
  var number = parseFloat(value);
  if (!isFinite(number)) return '0';
  return String(Math.round(number * 100) / 100);
}

function firstFontFamily(list) {
  return String(list || '').split(',')[0].replace(/["']/g, '').trim();
}

function readElementProps(element) {
  var style = window.getComputedStyle(element);
  var box = element.getBoundingClientRect();
  var values = {
    text : (element.textContent || '').trim(),
    textColor : style.color,
    backgroundColor : style.backgroundColor,
    opacity : style.opacity,
    fontFamily : firstFontFamily(style.fontFamily),
    fontWeight : style.fontWeight,
    width : String(Math.round(box.width)),
    height : String(Math.round(box.height))
  };
  ['fontSize', 'borderRadius', 'borderWidth', 'paddingTop', 'paddingRight', 'paddingBottom',
   'paddingLeft', 'marginTop', 'marginRight', 'marginBottom', 'marginLeft']
      .forEach(function(key) { values[key] = roundedNumber(style[key]); });
  values.borderColor = style.borderColor;
  return values;
}

// "#rrggbb" of a colour as read: the first three numbers of an rgb value, else black.
function colourToHex(value) {
  value = String(value || '').trim();
  if (!/^rgb/i.test(value)) return '#000000';
  var numbers = value.match(/-?\d+(\.\d+)?/g) || [];
  var hex = '#';
  for (var i = 0; i < 3; i++) {
    var n = Math.max(0, Math.min(255, Math.round(parseFloat(numbers[i] || '0'))));
    hex += (n < 16 ? '0' : '') + n.toString(16);
  }
  return hex;
}

// State.
var enabled = false;
var guidePending = false;
var batchMode = false;
var annotations = [];
var selected = null;
var editingId = null;
var draftOriginal = null;
var previewRestoreSnapshot = null;
var addModifierHeld = false;
var panelExpanded = false;
var panelExpandPreference = false;

// The page's own inline values and children of an element, taken before the overlay first
// changes it, so that undoing a live preview gives the page back what it had.
var pageOriginals = new WeakMap();
function rememberPageOriginal(element) {
  if (pageOriginals.has(element)) return;
  var inline = {};
  PROPS.forEach(function(p) {
    if (p.css) inline[p.css] = element.style[p.css];
  });
  pageOriginals.set(element, {
    inline : inline,
    nodes : Array.prototype.slice.call(element.childNodes),
    text : (element.textContent || '').trim()
  });
}
function restoreInline(element, css) {
  var original = pageOriginals.get(element);
  element.style[css] = original ? original.inline[css] : '';
}
// Puts back the text `text`: the page's own children when they read so, else plain text.
function restoreText(element, text) {
  if ((element.textContent || '').trim() === text) return;
  var original = pageOriginals.get(element);
  if (original && original.text === text) {
    element.replaceChildren.apply(element, original.nodes);
  } else {
    element.textContent = text;
  }
}

// DOM path of an element: ids end the walk, other steps are tag:nth-child(n).
function escapeId(id) {
  if (window.CSS && typeof CSS.escape === 'function') return CSS.escape(id);
  return id.replace(/[^A-Za-z0-9_-]/g, function(c) { return '\\' + c; });
}
function buildDomPath(element) {
  var parts = [];
  for (var node = element; node && node !== document.documentElement; node = node.parentElement) {
    if (node.id) {
      parts.unshift('#' + escapeId(node.id));
      break;
    }
    var index = 1;
    for (var sibling = node.previousElementSibling; sibling;
         sibling = sibling.previousElementSibling)
      index++;
    parts.unshift(node.tagName.toLowerCase() + ':nth-child(' + index + ')');
  }
  return parts.join(' > ');
}

function resolveAnnotationElement(annotation) {
  if (annotation.element && document.contains(annotation.element)) return annotation.element;
  if (!annotation.selector) return null;
  var found = null;
  try {
    found = document.querySelector(annotation.selector);
  } catch (e) {
    found = null;
  }
  if (found) annotation.element = found;
  return found;
}

function measure(element) {
  var box = element.getBoundingClientRect();
  return {x : box.left, y : box.top, w : box.width, h : box.height};
}

function isOverlay(node) {
  return !!(node && node.closest && node.closest('[data-kelvane-annotate]'));
}

// Visible: in the document, a box of at least 1 px in the viewport, no hiding style on it or an
// ancestor below the body, and not covered at a point inside its box by an unrelated element.
function isAnnotationTargetVisible(element) {
  if (!element || !document.contains(element)) return false;
  var box = element.getBoundingClientRect();
  if (box.width < 1 || box.height < 1) return false;
  var vw = window.innerWidth;
  var vh = window.innerHeight;
  if (box.right <= 0 || box.bottom <= 0 || box.left >= vw || box.top >= vh) return false;
  for (var node = element; node && node !== document.body && node !== document.documentElement;
       node = node.parentElement) {
    var style = window.getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden' ||
        parseFloat(style.opacity) === 0)
      return false;
  }
  var clamp = function(value, low, high) { return Math.max(low, Math.min(high, value)); };
  var left = Math.max(box.left, 0) + 1;
  var right = Math.min(box.right, vw) - 1;
  var top = Math.max(box.top, 0) + 1;
  var bottom = Math.min(box.bottom, vh) - 1;
  var x = clamp(box.left + box.width / 2, left, Math.max(left, right));
  var y = clamp(box.top + box.height / 2, top, Math.max(top, bottom));
  var hits = document.elementsFromPoint(x, y);
  for (var i = 0; i < hits.length; i++) {
    var hit = hits[i];
    if (isOverlay(hit) || hit === document.documentElement || hit === document.body) continue;
    return hit === element || element.contains(hit) || hit.contains(element);
  }
  return false;
}

// The items the panel gets: a snapshot measures only a visible element anew and keeps the ids, a
// submission measures any element still in the page and leaves the ids out.
function listItems(forSubmit) {
  return annotations.map(function(a) {
    var element = resolveAnnotationElement(a);
    var fresh = element && (forSubmit || isAnnotationTargetVisible(element));
    var item = forSubmit ? {} : {id : a.id};
    item.comment = a.comment;
    item.label = a.label;
    item.tagName = a.tagName;
    item.number = a.number;
    item.rect = fresh ? measure(element) : a.rect;
    item.changes = a.changes;
    item.selector = a.selector || (element ? buildDomPath(element) : '');
    return item;
  });
}
function snapshotItems() { return listItems(false); }
function submitItems() { return listItems(true); }
function renumber() {
  annotations.forEach(function(a, i) { a.number = i + 1; });
}
function sendCount() {
  post('annotate-count', {count : annotations.length, items : snapshotItems()});
  updateTopBar();
}

// The interaction shield: catches the page's pointer input while the mode is on.
var shield = document.createElement('div');
shield.setAttribute('data-kelvane-annotate', 'shield');
shield.style.cssText =
    'position:fixed;inset:0;z-index:2147483645;cursor:crosshair;display:none;background:transparent;';
document.documentElement.appendChild(shield);

// Everything else lives in the root, which lets the pointer through except where a part of it
// takes it back (bars, panel, pins, guide).
var root = document.createElement('div');
root.id = 'kelvane-annotate-root';
root.setAttribute('data-kelvane-annotate', 'root');
root.style.cssText = 'position:fixed;inset:0;z-index:2147483646;pointer-events:none;' + FONT;
document.documentElement.appendChild(root);

function overlayBox(part, css) {
  var box = document.createElement('div');
  box.setAttribute('data-kelvane-annotate', part);
  box.style.cssText = css;
  root.appendChild(box);
  return box;
}
function make(tag, part, text, css) {
  var node = document.createElement(tag);
  if (part) node.setAttribute('data-kelvane-annotate', part);
  if (text) node.textContent = text;
  if (css) node.style.cssText = css;
  if (tag === 'button') node.type = 'button';
  return node;
}

// The element at a point: the topmost one, or the smallest one when the topmost covers at least
// 60 % of the viewport (a page-sized wrapper).
function pickTarget(x, y) {
  var candidates = document.elementsFromPoint(x, y).filter(function(el) {
    if (isOverlay(el) || el === document.documentElement || el === document.body) return false;
    var box = el.getBoundingClientRect();
    return box.width >= 4 && box.height >= 4;
  });
  if (!candidates.length) return null;
  var area = function(el) {
    var box = el.getBoundingClientRect();
    return box.width * box.height;
  };
  if (area(candidates[0]) < 0.6 * window.innerWidth * window.innerHeight) return candidates[0];
  var best = candidates[0];
  candidates.forEach(function(el) {
    if (area(el) < area(best)) best = el;
  });
  return best;
}

// Hover highlight, selection box with the draft's number, and the tooltip.
var BOX_CSS = 'position:fixed;display:none;box-sizing:border-box;border:2px solid ' + ACCENT +
              ';background:rgba(37,99,235,.08);border-radius:2px;pointer-events:none;';
var highlight = overlayBox('highlight', BOX_CSS);
var selectionBox = overlayBox('selection', BOX_CSS);
var BADGE_CSS =
    'position:absolute;min-width:20px;height:20px;padding:0 6px;box-sizing:border-box;' +
    'border-radius:10px;background:' + ACCENT +
    ';color:#fff;font:bold 11px/20px system-ui,sans-serif;text-align:center;';
var selectionBadge = make('span', 'badge', '', BADGE_CSS + 'right:-10px;top:-10px;');
selectionBox.appendChild(selectionBadge);
var tooltip = overlayBox(
    'tooltip', 'position:fixed;display:none;max-width:280px;background:#fff;color:#111827;' +
                   'border-radius:8px;padding:6px 8px;box-shadow:0 2px 10px rgba(0,0,0,.18);' +
                   'line-height:1.5;white-space:nowrap;overflow:hidden;pointer-events:none;');

function placeBox(box, rect) {
  box.style.left = rect.left + 'px';
  box.style.top = rect.top + 'px';
  box.style.width = rect.width + 'px';
  box.style.height = rect.height + 'px';
  box.style.display = 'block';
}

function hideHover() {
  highlight.style.display = 'none';
  tooltip.style.display = 'none';
}

function showHover(target) {
  var box = target.getBoundingClientRect();
  placeBox(highlight, box);
  var style = window.getComputedStyle(target);
  tooltip.replaceChildren(
      make('div', null,
           target.tagName.toLowerCase() + ' · ' + Math.round(box.width) + '×' +
               Math.round(box.height)),
      make('div', null, '颜色 ' + style.color),
      make('div', null, '字体 ' + style.fontSize + ' ' + firstFontFamily(style.fontFamily)));
  var top = box.bottom + 8;
  if (window.innerHeight - top < 80) top = Math.max(8, box.top - 80);
  tooltip.style.left = Math.min(box.left, window.innerWidth - 290) + 'px';
  tooltip.style.top = top + 'px';
  tooltip.style.display = 'block';
}

listen(shield, 'mousemove', function(event) {
  if (!enabled) return;
  var target = pickTarget(event.clientX, event.clientY);
  if (!target || target === selected) {
    hideHover();
    return;
  }
  showHover(target);
});
listen(shield, 'mouseleave', hideHover);

// Markers: one numbered pin per annotation on its element's top-right corner, kept there by
// scroll, resize, intersection and attribute observers and a frame loop while annotations exist.
var markersLayer = overlayBox('markers', 'position:fixed;inset:0;pointer-events:none;');

function drawMarkers() {
  markersLayer.replaceChildren();
  annotations.forEach(function(a) {
    var pin = make('div', 'pin', String(a.number),
                   BADGE_CSS + 'position:fixed;display:none;cursor:pointer;pointer-events:auto;' +
                       'z-index:2147483647;box-shadow:0 1px 4px rgba(0,0,0,.3);');
    listen(pin, 'click', function(event) {
      event.stopPropagation();
      var target = resolveAnnotationElement(a);
      if (enabled && target && isAnnotationTargetVisible(target)) clickOn(target, a);
    });
    a.pin = pin;
    markersLayer.appendChild(pin);
  });
  refreshMarkers();
}

function refreshMarkers() {
  annotations.forEach(function(a) {
    if (!a.pin) return;
    var target = resolveAnnotationElement(a);
    if (!target || !isAnnotationTargetVisible(target)) {
      a.pin.style.display = 'none';
      return;
    }
    var box = target.getBoundingClientRect();
    a.rect = measure(target);
    a.pin.style.display = 'block';
    a.pin.style.left = box.right - a.pin.offsetWidth / 2 + 'px';
    a.pin.style.top = box.top - 10 + 'px';
  });
  if (selected && document.contains(selected)) {
    placeBox(selectionBox, selected.getBoundingClientRect());
  } else {
    selectionBox.style.display = 'none';
  }
}

var frameRequest = 0;
var coalescedRequest = 0;
var observing = false;
var intersectionObserver = null;
var attributeObserver = null;
var observedElements = [];

function scheduleRefresh() {
  if (coalescedRequest) return;
  coalescedRequest = window.requestAnimationFrame(function() {
    coalescedRequest = 0;
    refreshMarkers();
  });
}
function frameLoop() {
  frameRequest = 0;
  if (!observing) return;
  refreshMarkers();
  frameRequest = window.requestAnimationFrame(frameLoop);
}

function startObservers() {
  if (!observing) {
    observing = true;
    window.addEventListener('scroll', refreshMarkers, true);
    window.addEventListener('resize', refreshMarkers);
    if (window.IntersectionObserver)
      intersectionObserver =
          new IntersectionObserver(scheduleRefresh, {threshold : [ 0, 0.01, 0.25, 0.5, 1 ]});
    attributeObserver = new MutationObserver(scheduleRefresh);
    if (document.body)
      attributeObserver.observe(document.body, {
        attributes : true,
        subtree : true,
        attributeFilter : [ 'class', 'style', 'hidden', 'aria-hidden', 'aria-current' ]
      });
    frameRequest = window.requestAnimationFrame(frameLoop);
  }
  if (intersectionObserver) {
    observedElements.forEach(function(el) { intersectionObserver.unobserve(el); });
    observedElements = [];
    annotations.forEach(function(a) {
      var target = resolveAnnotationElement(a);
      if (!target) return;
      intersectionObserver.observe(target);
      observedElements.push(target);
    });
  }
}

function stopObservers() {
  if (!observing) return;
  observing = false;
  window.removeEventListener('scroll', refreshMarkers, true);
  window.removeEventListener('resize', refreshMarkers);
  if (intersectionObserver) intersectionObserver.disconnect();
  intersectionObserver = null;
  observedElements = [];
  if (attributeObserver) attributeObserver.disconnect();
  attributeObserver = null;
  if (frameRequest) window.cancelAnimationFrame(frameRequest);
  if (coalescedRequest) window.cancelAnimationFrame(coalescedRequest);
  frameRequest = coalescedRequest = 0;
}

// Called after every change of the mode or the list.
function syncMarkers() {
  markersLayer.style.display = enabled ? 'block' : 'none';
  if (enabled && annotations.length) {
    startObservers();
  } else {
    stopObservers();
  }
  drawMarkers();
}

function setEnabled(on, showGuide) {
  enabled = !!on;
  if (enabled && showGuide) guidePending = true;
  if (!enabled) {
    closeEditor(false);
    hideHover();
  }
  shield.style.display = enabled ? 'block' : 'none';
  if (enabled) {
    if (annotations.length) batchMode = true;
    annotations.forEach(resolveAnnotationElement);
  }
  syncMarkers();
  if (enabled) sendCount();
  updateTopBar();
  updateGuide();
}

function removeAll() {
  annotations = [];
  batchMode = false;
  syncMarkers();
  sendCount();
  closeEditor(false);
}

function restoreAnnotations(items) {
  if (!Array.isArray(items) || !items.length) return;
  var now = Date.now();
  annotations = items.map(function(item, index) {
    item = item || {};
    var record = {
      id : item.id || 'ann-' + now + '-' + index,
      element : null,
      number : 0,
      comment : item.comment || '',
      label : item.label || '',
      tagName : item.tagName || item.label || '',
      changes : item.changes || null,
      rect : item.rect || null,
      selector : item.selector || ''
    };
    resolveAnnotationElement(record);
    return record;
  });
  renumber();
  batchMode = true;
  syncMarkers();
  sendCount();
}

// The top bar: close ("×"), delete all, the page's host and the send button.
var topBar = overlayBox(
    'topbar', 'position:fixed;left:0;right:0;top:0;min-height:44px;z-index:2147483647;' +
                  'display:none;align-items:center;gap:8px;padding:0 12px;box-sizing:border-box;' +
                  'background:#e8f3ff;border-bottom:1px solid #c5dff8;color:#1f2937;' +
                  'pointer-events:auto;');
var closeButton = make('button', 'close', '×');
closeButton.setAttribute('aria-label', '退出批注模式');
var deleteAllButton = make('button', 'delete-all', '删除所有批注');
deleteAllButton.setAttribute('aria-label', '删除所有批注');
var barTitle = make('span', 'title', '', 'flex:1;text-align:center;');
var sendButton = make('button', 'send', '',
                      'background:' + ACCENT + ';color:#fff;border:0;border-radius:8px;' +
                          'padding:4px 12px;');
topBar.append(closeButton, deleteAllButton, barTitle, sendButton);

function updateTopBar() {
  topBar.style.display = enabled && annotations.length ? 'flex' : 'none';
  barTitle.textContent = '正在批注 · ' + (location.host || location.pathname);
  sendButton.textContent = annotations.length ? '发送（' + annotations.length + '）' : '发送';
  sendButton.disabled = !annotations.length;
}

// The one-time guide.
var isApple = /Mac|iPhone|iPad|iPod/.test(navigator.platform || '');
var addShortcutTitle = isApple ? '⌘↵' : 'Ctrl+↵';
var addShortcutText = isApple ? '⌘回车' : 'Ctrl+回车';
var guide = overlayBox(
    'guide', 'position:fixed;left:50%;top:64px;transform:translateX(-50%);z-index:2147483647;' +
                 'display:none;max-width:360px;background:#fff;border-radius:12px;padding:12px;' +
                 'box-shadow:0 4px 16px rgba(0,0,0,.2);pointer-events:auto;');
var guideText = make('p', null,
                     '点选页面元素写下修改意见。回车直接发送；要改多处，点「添加」或按 ' +
                         addShortcutText + ' 逐条暂存，写完后点顶部「发送」一起提交。');
var guideButton = make('button', 'guide-ok', '知道了');
guide.append(guideText, guideButton);
var guideSeen = false;

function updateGuide() {
  guide.style.display = enabled && guidePending && !selected ? 'block' : 'none';
}
function dismissGuide() {
  if (!guidePending) return;
  guidePending = false;
  updateGuide();
  if (!guideSeen) {
    guideSeen = true;
    post('annotate-guide-seen');
  }
}
listen(guideButton, 'click', dismissGuide);

// The editor: a compact bar with the comment, a hint, a delete row for existing annotations and
// the expandable property section with one row per property of the table.
var panel = overlayBox(
    'panel', 'position:fixed;z-index:2147483647;display:none;flex-direction:column;' +
                 'width:320px;background:#fff;color:#111827;border-radius:16px;padding:10px;' +
                 'box-sizing:border-box;box-shadow:0 8px 24px rgba(0,0,0,.2);' +
                 'pointer-events:auto;');
var BUTTON_CSS = 'border:1px solid #d1d5db;background:#fff;border-radius:8px;padding:3px 8px;';
var compactBar = make('div', 'bar', '', 'display:flex;gap:6px;align-items:center;');
var expandButton = make('button', 'expand', '▸', BUTTON_CSS);
expandButton.title = '展开属性';
expandButton.setAttribute('aria-label', '展开属性');
var commentInput = make('input', 'comment', '', 'flex:1;min-width:0;box-sizing:border-box;');
commentInput.type = 'text';
var addButtons = [];
var primaryButtons = [];
function addButton() {
  var button = make('button', 'add', '添加', BUTTON_CSS);
  button.title = '添加（' + addShortcutTitle + '）';
  listen(button, 'click', saveAndAdd);
  addButtons.push(button);
  return button;
}
function primaryButton() {
  var button =
      make('button', 'primary', '',
           BUTTON_CSS + 'background:' + ACCENT + ';color:#fff;border-color:' + ACCENT + ';');
  listen(button, 'click', function() {
    if (primaryAdds()) {
      saveAndAdd();
    } else {
      saveAndSend();
    }
  });
  primaryButtons.push(button);
  return button;
}
var deleteButtons = [];
function deleteButton() {
  var button = make('button', 'delete', '删除', BUTTON_CSS + 'color:#dc2626;');
  listen(button, 'click', deleteEditing);
  deleteButtons.push(button);
  return button;
}
compactBar.append(expandButton, commentInput, addButton(), primaryButton());
var hint = make('div', 'hint', '', 'color:#6b7280;margin-top:6px;font-size:12px;');
var deleteRow = make('div', 'delete-row', '', 'margin-top:6px;');
deleteRow.append(deleteButton());

var body = make('div', 'body', '',
                'display:none;flex:1;min-height:0;flex-direction:column;margin-top:8px;' +
                    'border-top:1px solid #e5e7eb;padding-top:8px;');
var tagLabel = make('div', 'tag', '', 'font-weight:600;margin-bottom:6px;');
var propertyList = make('div', 'props', '', 'flex:1;min-height:0;overflow:auto;');
var footer =
    make('div', 'footer', '', 'display:flex;gap:6px;justify-content:flex-end;margin-top:8px;');
var cancelButton = make('button', 'cancel', '取消', BUTTON_CSS);
listen(cancelButton, 'click', function() { closeEditor(false); });
footer.append(deleteButton(), cancelButton, addButton(), primaryButton());
body.append(tagLabel, propertyList, footer);
panel.append(compactBar, hint, deleteRow, body);

// One field per key; colour keys also get a picker, the spacing keys share a row of four.
var fields = {};
var pickers = {};
PROPS.forEach(function(p, index) {
  var spacing = /^(padding|margin)/.test(p.key);
  if (spacing && !/Top$/.test(p.key)) return;
  var row =
      make('div', 'row-' + p.key, '', 'display:flex;align-items:center;gap:6px;margin:4px 0;');
  row.appendChild(make('span', null, p.label, 'width:88px;flex:none;color:#374151;'));
  var group = spacing ? PROPS.slice(index, index + 4) : [ p ];
  group.forEach(function(member) {
    if (member.colour) {
      var picker = make('input', 'picker-' + member.key, '', 'width:28px;height:24px;padding:0;');
      picker.type = 'color';
      pickers[member.key] = picker;
      row.appendChild(picker);
    }
    var field = make('input', 'field-' + member.key, '',
                     'flex:1;min-width:0;width:' + (spacing ? '40px' : 'auto') + ';');
    field.type = 'text';
    field.title = member.change;
    fields[member.key] = field;
    row.appendChild(field);
  });
  propertyList.appendChild(row);
});
// Every input in the panel updates the live preview; a colour's picker and text field follow
// each other.
listen(panel, 'input', function(event) {
  PROPS.forEach(function(p) {
    if (!p.colour) return;
    if (event.target === pickers[p.key]) fields[p.key].value = pickers[p.key].value;
    if (event.target === fields[p.key]) pickers[p.key].value = colourToHex(fields[p.key].value);
  });
  onDraftInput();
});

function draftValues() {
  var values = {};
  PROPS.forEach(function(p) { values[p.key] = fields[p.key].value.trim(); });
  return values;
}
function changedKeys() {
  var values = draftValues();
  return PROPS.filter(function(p) { return values[p.key] !== String(draftOriginal[p.key]); });
}
function canSubmit() {
  if (!selected) return false;
  return commentInput.value.trim() !== '' || changedKeys().length > 0;
}

function batchActive() { return batchMode || annotations.length > 0; }
function primaryAdds() { return batchActive() || addModifierHeld; }

function updateActions() {
  var adds = primaryAdds();
  var allowed = canSubmit();
  primaryButtons.forEach(function(button) {
    button.textContent = adds ? '✓ 添加' : '↑ 发送';
    button.title = adds ? '添加（↵）' : '发送（↵）';
    button.disabled = !allowed;
  });
  addButtons.forEach(function(button) {
    button.style.display = batchActive() ? 'none' : '';
    button.disabled = !allowed;
  });
  hint.textContent = editingId       ? '回车保存修改'
                     : batchActive() ? '回车添加，写完后点顶部「发送」一起提交'
                                     : '回车发送，' + addShortcutText + ' 添加并继续批注';
}

function applyDraftPreview() {
  if (!selected) return;
  var values = draftValues();
  PROPS.forEach(function(p) {
    var changed = values[p.key] !== String(draftOriginal[p.key]);
    if (!p.css) {
      if (changed) {
        selected.textContent = values[p.key];
      } else {
        restoreText(selected, String(draftOriginal[p.key]));
      }
      return;
    }
    if (!changed) {
      restoreInline(selected, p.css);
      return;
    }
    var value = values[p.key];
    if (p.px && /^\d+(\.\d+)?$/.test(value)) value += 'px';
    selected.style[p.css] = value;
  });
}

function revertDraftPreview() {
  if (!selected) return;
  PROPS.forEach(function(p) {
    if (p.css) restoreInline(selected, p.css);
  });
  restoreText(selected, previewRestoreSnapshot.text);
}

function onDraftInput() {
  applyDraftPreview();
  updateActions();
}

function setExpanded(expanded) {
  panelExpanded = expanded;
  body.style.display = expanded ? 'flex' : 'none';
  expandButton.textContent = expanded ? '▾' : '▸';
}

// The panel's box for an element's box: 12 px from the viewport's edges, 10 px from the element,
// below it when it fits, else above it, else below it pushed up to fit.
function panelGeometry(box, expanded, compactHeight) {
  var margin = 12;
  var gap = 10;
  var vw = window.innerWidth;
  var vh = window.innerHeight;
  var width = Math.min(expanded ? 400 : 320, vw - 2 * margin);
  var height = compactHeight;
  if (expanded) {
    height = Math.max(300, Math.min(520, Math.floor(vh * 0.68)));
    height = Math.min(height, vh - 2 * margin);
  }
  var left = Math.max(margin, Math.min(box.left, vw - width - margin));
  var below = box.bottom + gap;
  var above = box.top - gap - height;
  var top;
  if (below + height <= vh - margin) {
    top = below;
  } else if (above >= margin) {
    top = above;
  } else {
    top = Math.max(margin, Math.min(below, vh - margin - height));
  }
  return {left : left, top : top, width : width, height : height};
}

function placeEditPanel() {
  if (!selected) return;
  panel.style.height = '';
  var width = Math.min(panelExpanded ? 400 : 320, window.innerWidth - 24);
  panel.style.width = width + 'px';
  var geometry = panelGeometry(selected.getBoundingClientRect(), panelExpanded, panel.offsetHeight);
  panel.style.width = geometry.width + 'px';
  if (panelExpanded) panel.style.height = geometry.height + 'px';
  panel.style.left = geometry.left + 'px';
  panel.style.top = geometry.top + 'px';
}
window.addEventListener('resize', function() {
  if (selected) placeEditPanel();
});
listen(expandButton, 'click', function() {
  panelExpandPreference = !panelExpanded;
  setExpanded(panelExpandPreference);
  placeEditPanel();
});

// Page scrolling is locked while an editor is open; the previous values come back afterwards.
var scrollLock = null;
function lockScroll() {
  if (scrollLock) return;
  scrollLock = {html : document.documentElement.style.overflow, body : null};
  document.documentElement.style.overflow = 'hidden';
  if (document.body) {
    scrollLock.body = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
  }
}
function unlockScroll() {
  if (!scrollLock) return;
  document.documentElement.style.overflow = scrollLock.html;
  if (document.body && scrollLock.body !== null) document.body.style.overflow = scrollLock.body;
  scrollLock = null;
}

function openEditor(target, annotation) {
  dismissGuide();
  if (selected) closeEditor(false);
  rememberPageOriginal(target);
  selected = target;
  previewRestoreSnapshot = readElementProps(target);
  editingId = annotation ? annotation.id : null;
  if (annotations.length) batchMode = true;
  var stored = annotation && annotation.changes;
  draftOriginal = {};
  PROPS.forEach(function(p) {
    var key = originalKey(p.key);
    draftOriginal[p.key] =
        stored && stored[key] !== undefined ? String(stored[key]) : previewRestoreSnapshot[p.key];
  });
  commentInput.value = annotation ? annotation.comment : '';
  PROPS.forEach(function(p) {
    var value =
        stored && stored[p.key] !== undefined ? String(stored[p.key]) : draftOriginal[p.key];
    if (p.colour) {
      pickers[p.key].value = colourToHex(value);
      fields[p.key].value = value || '#000000';
    } else {
      fields[p.key].value = value === '' && NUMBER_DEFAULTS[p.key] ? NUMBER_DEFAULTS[p.key] : value;
    }
  });
  tagLabel.textContent = target.tagName.toLowerCase();
  setExpanded(panelExpandPreference);
  deleteRow.style.display = editingId ? 'block' : 'none';
  deleteButtons.forEach(function(button) { button.style.display = editingId ? '' : 'none'; });
  applyDraftPreview();
  updateActions();
  selectionBadge.textContent = String(annotation ? annotation.number : annotations.length + 1);
  placeBox(selectionBox, target.getBoundingClientRect());
  hideHover();
  panel.style.display = 'flex';
  placeEditPanel();
  commentInput.focus();
  lockScroll();
  updateGuide();
}

// Closes the editor; the live preview is undone unless `keepPreview`.
function closeEditor(keepPreview) {
  if (selected && !keepPreview) revertDraftPreview();
  selected = null;
  editingId = null;
  draftOriginal = null;
  previewRestoreSnapshot = null;
  panel.style.display = 'none';
  selectionBox.style.display = 'none';
  unlockScroll();
  updateGuide();
}

// The comment a draft is saved with: the typed one, else one line per changed property.
function draftComment() {
  var typed = commentInput.value.trim();
  if (typed) return typed;
  var values = draftValues();
  return changedKeys()
      .map(function(p) { return p.change + ': ' + draftOriginal[p.key] + ' -> ' + values[p.key]; })
      .join('\n');
}
function draftChanges(comment) {
  var values = draftValues();
  var changes = {comment : comment};
  PROPS.forEach(function(p) {
    changes[p.key] = values[p.key];
    changes[originalKey(p.key)] = String(draftOriginal[p.key]);
  });
  return changes;
}

// Saves the open draft when it can be submitted; false when there was nothing to save.
function persistDraft() {
  if (!canSubmit()) return false;
  var comment = draftComment();
  var changes = draftChanges(comment);
  var existing = null;
  annotations.forEach(function(a) {
    if (a.id === editingId) existing = a;
  });
  if (existing) {
    existing.comment = comment;
    existing.changes = changes;
    existing.element = selected;
    existing.rect = measure(selected);
    existing.selector = buildDomPath(selected);
    syncMarkers();
    return true;
  }
  var tag = selected.tagName.toLowerCase();
  var record = {
    id : 'ann-' + Date.now(),
    element : selected,
    number : annotations.length + 1,
    comment : comment,
    label : tag,
    tagName : tag,
    changes : changes,
    rect : measure(selected),
    selector : buildDomPath(selected)
  };
  annotations.push(record);
  // The open draft is this annotation from now on: saving it again edits it.
  editingId = record.id;
  renumber();
  syncMarkers();
  sendCount();
  return true;
}

function saveAndAdd() {
  if (!persistDraft()) return;
  batchMode = true;
  updateTopBar();
  closeEditor(true);
}

function saveAndSend() {
  if (selected && persistDraft()) updateActions();
  if (annotations.length) post('annotate-batch-submit', {items : submitItems()});
}

function deleteEditing() {
  if (!editingId) return;
  annotations = annotations.filter(function(a) { return a.id !== editingId; });
  renumber();
  syncMarkers();
  sendCount();
  if (!annotations.length) batchMode = false;
  closeEditor(false);
}

// Keys: Enter saves while an editor is open (Command/Control+Enter always adds), Escape in the
// comment closes it, and a held Command or Control turns the primary action into add.
function isModifier(key) {
  return key === 'Control' || key === 'Meta' || key === 'OS' || key === 'Win';
}
listen(document, 'keydown', function(event) {
  if (isModifier(event.key)) {
    if (!batchActive() && !addModifierHeld) {
      addModifierHeld = true;
      if (selected) updateActions();
    }
    return;
  }
  if (!selected) return;
  if (event.key === 'Escape' && event.target === commentInput) {
    event.preventDefault();
    closeEditor(false);
    return;
  }
  if (event.key !== 'Enter' || event.isComposing) return;
  if (event.target && event.target.tagName === 'BUTTON' && isOverlay(event.target)) return;
  event.preventDefault();
  event.stopPropagation();
  if (batchActive() || event.ctrlKey || event.metaKey) {
    saveAndAdd();
  } else {
    saveAndSend();
  }
}, true);
function releaseModifier() {
  if (!addModifierHeld) return;
  addModifierHeld = false;
  if (selected) updateActions();
}
listen(document, 'keyup', function(event) {
  if (isModifier(event.key)) releaseModifier();
}, true);
window.addEventListener('blur', releaseModifier);

listen(closeButton, 'click', function() {
  var items = snapshotItems();
  setEnabled(false);
  post('annotate-pause', {count : annotations.length, items : items});
});
listen(deleteAllButton, 'click', function() { post('annotate-discard-request'); });
listen(sendButton, 'click', saveAndSend);

// A click on an element (through the shield or its pin): with an editor open, anything but the
// selected element closes it; otherwise it opens the editor, on the element's annotation if any.
function clickOn(target, annotation) {
  if (selected) {
    if (target !== selected) closeEditor(false);
    return;
  }
  if (target) openEditor(target, annotation);
}
listen(shield, 'click', function(event) {
  var target = pickTarget(event.clientX, event.clientY);
  var existing = null;
  annotations.forEach(function(a) {
    if (target && resolveAnnotationElement(a) === target) existing = a;
  });
  clickOn(target, existing);
});

// While the mode is on the page gets no pointer presses; while an editor is open it does not
// scroll, except inside the property list.
['mousedown', 'mouseup', 'pointerdown', 'pointerup', 'dblclick', 'contextmenu', 'touchstart',
 'touchend']
    .forEach(function(type) {
      document.addEventListener(type, function(event) {
        if (!enabled || isOverlay(event.target)) return;
        event.preventDefault();
        event.stopPropagation();
      }, {capture : true, passive : false});
    });
['wheel', 'touchmove'].forEach(function(type) {
  document.addEventListener(type, function(event) {
    if (!selected || propertyList.contains(event.target)) return;
    event.preventDefault();
  }, {capture : true, passive : false});
});

listen(window, 'message', function(event) {
  if (event.source !== PARENT) return;
  var data = event.data;
  if (!data || typeof data !== 'object' || data.source !== SOURCE_IN) return;
  switch (data.type) {
  case 'annotate-set': setEnabled(data.enabled, data.showGuide); break;
  case 'annotate-reset':
  case 'annotate-discard': removeAll(); break;
  case 'annotate-flush': saveAndSend(); break;
  case 'annotate-restore': restoreAnnotations(data.items); break;
  default: break;
  }
});
})();
