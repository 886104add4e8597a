document.title = "Corvane Auto Backup (no UI)";
