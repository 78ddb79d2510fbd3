// Firefox: WebDriver BiDi cannot open extension pages itself, so the
// extension opens its own page, where the driver evaluates.
browser.tabs.create({ url: browser.runtime.getURL('page.html') });
