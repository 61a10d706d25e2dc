/* Headless Chromium under virtual time draws no animation frames, so a
 * requestAnimationFrame callback waits for ever; a browser tab on a screen
 * runs them about every 16 ms. LuCI sends its batched RPC calls from one
 * (luci.js, flushRequestQueue): a timer runs them here as a screen would.
 * The test router loads this first on every page it serves. */
(function() {
	'use strict';

	window.requestAnimationFrame = function(callback) {
		return window.setTimeout(function() { callback(window.performance.now()); }, 16);
	};
	window.cancelAnimationFrame = function(id) {
		window.clearTimeout(id);
	};
})();
