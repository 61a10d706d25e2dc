/* Every text that goes through LuCI's translation functions, marked: loaded
 * after LuCI's cbi.js, which defines _() and N_(), so that a test can tell
 * the page's translated words from those that skipped them. A translated
 * text is ⟦text⟧; what .format() puts into it stays inside the marks. */
(function() {
	'use strict';

	var translate = window._, plural = window.N_;

	window._ = function() {
		return '\u27e6' + translate.apply(this, arguments) + '\u27e7';
	};
	window.N_ = function() {
		return '\u27e6' + plural.apply(this, arguments) + '\u27e7';
	};
})();
