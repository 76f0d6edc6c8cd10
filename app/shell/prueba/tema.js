// The test page's classic script, loaded as a file before the module: marks that a script file runs.
window.__tema = true;
document.documentElement.classList.add("con-tema");
