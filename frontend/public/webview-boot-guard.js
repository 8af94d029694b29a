// Shows a short message with one copyable diagnostic line when the application never renders.
(function () {
  var firstError = "";
  window.addEventListener("error", function (event) {
    if (!firstError) firstError = String(event.message || event.type);
  });
  setTimeout(function () {
    var root = document.getElementById("app");
    if (root && root.firstElementChild) return;
    document.body.textContent = "界面未能加载。诊断信息：" + firstError + " | " + navigator.userAgent;
  }, 12000);
})();
