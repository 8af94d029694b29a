// The annotation overlay of the preview: loaded into every proxied page, it talks to the preview
// panel (the parent window) only through window messages.
(function() {
'use strict';
if (window.__KELVANE_ANNOTATE__) return;
window.__KELVANE_ANNOTATE__ = true;

var SOURCE_OUT = 'kelvane-preview';
var SOURCE_IN = 'kelvane-parent';

function post(type, members) {
  var message = {source : SOURCE_OUT, type : type};
  if (members)
    for (var key in members) message[key] = members[key];
  try {
    window.parent.postMessage(message, '*');
  } catch (e) {
  }
}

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

// State.
var enabled = false;
var guidePending = false;
var batchMode = false;
var annotations = [];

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

function snapshotItems() {
  return annotations.map(function(a) {
    var element = resolveAnnotationElement(a);
    return {
      id : a.id,
      comment : a.comment,
      label : a.label,
      tagName : a.tagName,
      number : a.number,
      rect : element ? measure(element) : a.rect,
      changes : a.changes,
      selector : a.selector || (element ? buildDomPath(element) : '')
    };
  });
}
function submitItems() {
  return snapshotItems().map(function(item) {
    delete item.id;
    return item;
  });
}
function renumber() {
  annotations.forEach(function(a, i) { a.number = i + 1; });
}
function sendCount() {
  post('annotate-count', {count : annotations.length, items : snapshotItems()});
}

// The interaction shield: catches the page's pointer input while the mode is on.
var shield = document.createElement('div');
shield.setAttribute('data-kelvane-annotate', '');
shield.style.cssText =
    'position:fixed;inset:0;z-index:2147483645;cursor:crosshair;display:none;background:transparent;';
document.documentElement.appendChild(shield);

function isOverlay(node) {
  return node === shield || (node && node.closest && node.closest('[data-kelvane-annotate]'));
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

function setEnabled(on, showGuide) {
  enabled = !!on;
  if (enabled && showGuide) guidePending = true;
  shield.style.display = enabled ? 'block' : 'none';
  if (enabled) {
    if (annotations.length) batchMode = true;
    annotations.forEach(resolveAnnotationElement);
    sendCount();
  }
}

function removeAll() {
  annotations = [];
  batchMode = false;
  sendCount();
}

function addAnnotation(element, comment) {
  annotations.push({
    id : 'ann-' + Date.now(),
    element : element,
    number : annotations.length + 1,
    comment : comment,
    label : element.tagName.toLowerCase(),
    tagName : element.tagName.toLowerCase(),
    changes : {comment : comment},
    rect : measure(element),
    selector : buildDomPath(element)
  });
  renumber();
  sendCount();
}

function saveAndSend() {
  if (annotations.length) post('annotate-batch-submit', {items : submitItems()});
}

function restoreAnnotations(items) {
  if (!Array.isArray(items) || !items.length) return;
  var now = Date.now();
  annotations = items.map(function(item, index) {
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
  sendCount();
}

shield.addEventListener('click', function(event) {
  var target = pickTarget(event.clientX, event.clientY);
  if (target) addAnnotation(target, '');
});

window.addEventListener('message', function(event) {
  if (event.source !== window.parent) return;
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
