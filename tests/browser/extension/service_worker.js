// Chromium: the harness lives in the service worker, where the driver evaluates.
importScripts('harness.js');
