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
  updateTopBar();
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
  if (!enabled) closeEditor();
  if (enabled) {
    if (annotations.length) batchMode = true;
    annotations.forEach(resolveAnnotationElement);
    sendCount();
  }
  updateTopBar();
  updateGuide();
}

function removeAll() {
  annotations = [];
  batchMode = false;
  sendCount();
  closeEditor();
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

function overlayBox(css) {
  var box = document.createElement('div');
  box.setAttribute('data-kelvane-annotate', '');
  box.style.cssText = css;
  document.documentElement.appendChild(box);
  return box;
}

// The top bar: close ("×"), delete all, the page's host and the send button.
var topBar = overlayBox(
    'position:fixed;left:0;right:0;top:0;min-height:44px;z-index:2147483647;display:none;' +
    'align-items:center;gap:8px;padding:0 12px;box-sizing:border-box;background:#e8f3ff;' +
    'border-bottom:1px solid #c5dff8;font:13px system-ui,sans-serif;color:#1f2937;');
var closeButton = document.createElement('button');
closeButton.textContent = '×';
closeButton.setAttribute('aria-label', '退出批注模式');
var deleteAllButton = document.createElement('button');
deleteAllButton.textContent = '删除所有批注';
deleteAllButton.setAttribute('aria-label', '删除所有批注');
var barTitle = document.createElement('span');
barTitle.style.cssText = 'flex:1;text-align:center;';
var sendButton = document.createElement('button');
sendButton.style.cssText =
    'background:#2563eb;color:#fff;border:0;border-radius:8px;padding:4px 12px;';
topBar.append(closeButton, deleteAllButton, barTitle, sendButton);

function updateTopBar() {
  topBar.style.display = enabled && annotations.length ? 'flex' : 'none';
  barTitle.textContent = '正在批注 · ' + (location.host || location.pathname);
  sendButton.textContent = annotations.length ? '发送（' + annotations.length + '）' : '发送';
  sendButton.disabled = !annotations.length;
}

// The one-time guide.
var isApple = /Mac|iPhone|iPad|iPod/.test(navigator.platform || '');
var guide = overlayBox(
    'position:fixed;left:50%;top:64px;transform:translateX(-50%);z-index:2147483647;display:none;' +
    'max-width:360px;background:#fff;border-radius:12px;padding:12px;font:13px system-ui,sans-serif;' +
    'box-shadow:0 4px 16px rgba(0,0,0,.2);');
var guideText = document.createElement('p');
guideText.textContent = '点选页面元素写下修改意见。回车直接发送；要改多处，点「添加」或按 ' +
                        (isApple ? '⌘回车' : 'Ctrl+回车') +
                        ' 逐条暂存，写完后点顶部「发送」一起提交。';
var guideButton = document.createElement('button');
guideButton.textContent = '知道了';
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
guideButton.addEventListener('click', dismissGuide);

// The editor: a comment for the selected element.
var selected = null;
var editingId = null;
var panel = overlayBox(
    'position:fixed;z-index:2147483647;display:none;width:320px;background:#fff;border-radius:16px;' +
    'padding:10px;box-sizing:border-box;box-shadow:0 8px 24px rgba(0,0,0,.2);font:13px system-ui,sans-serif;');
var commentInput = document.createElement('input');
commentInput.type = 'text';
commentInput.style.cssText = 'width:100%;box-sizing:border-box;';
var hint = document.createElement('div');
hint.style.cssText = 'color:#6b7280;margin-top:6px;';
panel.append(commentInput, hint);

function batchActive() { return batchMode || annotations.length > 0; }

function placePanel(element) {
  var margin = 12;
  var box = element.getBoundingClientRect();
  var width = Math.min(320, window.innerWidth - 24);
  panel.style.width = width + 'px';
  var left = Math.max(margin, Math.min(box.left, window.innerWidth - width - margin));
  var top = box.bottom + 10;
  if (top + panel.offsetHeight > window.innerHeight - margin) {
    top = Math.max(margin, box.top - 10 - panel.offsetHeight);
  }
  panel.style.left = left + 'px';
  panel.style.top = top + 'px';
}

function openEditor(element, annotation) {
  dismissGuide();
  selected = element;
  editingId = annotation ? annotation.id : null;
  if (annotations.length) batchMode = true;
  commentInput.value = annotation ? annotation.comment : '';
  hint.textContent = editingId ? '回车保存修改'
                     : batchActive()
                         ? '回车添加，写完后点顶部「发送」一起提交'
                         : '回车发送，' + (isApple ? '⌘回车' : 'Ctrl+回车') + ' 添加并继续批注';
  panel.style.display = 'block';
  placePanel(element);
  commentInput.focus();
  updateGuide();
}

function closeEditor() {
  selected = null;
  editingId = null;
  panel.style.display = 'none';
  updateGuide();
}

// Saves the open draft when it has a comment; false when there was nothing to save.
function persistDraft() {
  var comment = commentInput.value.trim();
  if (!selected || !comment) return false;
  if (editingId) {
    annotations.forEach(function(a) {
      if (a.id !== editingId) return;
      a.comment = comment;
      a.changes = {comment : comment};
      a.rect = measure(selected);
      a.selector = buildDomPath(selected);
    });
    return true;
  }
  addAnnotation(selected, comment);
  return true;
}

function saveAndAdd() {
  if (!persistDraft()) return;
  batchMode = true;
  updateTopBar();
  closeEditor();
}

function saveAndSend() {
  if (selected) persistDraft();
  if (annotations.length) post('annotate-batch-submit', {items : submitItems()});
}

commentInput.addEventListener('keydown', function(event) {
  if (event.key === 'Escape') {
    closeEditor();
    return;
  }
  if (event.key !== 'Enter') return;
  event.preventDefault();
  if (editingId || batchActive() || event.ctrlKey || event.metaKey) {
    saveAndAdd();
  } else {
    saveAndSend();
  }
});

closeButton.addEventListener('click', function() {
  var items = snapshotItems();
  setEnabled(false);
  post('annotate-pause', {count : annotations.length, items : items});
});
deleteAllButton.addEventListener('click', function() { post('annotate-discard-request'); });
sendButton.addEventListener('click', saveAndSend);

shield.addEventListener('click', function(event) {
  var target = pickTarget(event.clientX, event.clientY);
  if (selected) {
    if (target !== selected) closeEditor();
    return;
  }
  if (!target) return;
  var existing = null;
  annotations.forEach(function(a) {
    if (resolveAnnotationElement(a) === target) existing = a;
  });
  openEditor(target, existing);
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
