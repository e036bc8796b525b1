#pragma once
// The file and folder pickers behind the foundation's ShowOpenFilesDialog and SelectFolderDialog: the
// window layer's pickers (GTK's file chooser under the GTK back end), installed once at start-up. The
// foundation keeps what the callers see (full paths, the 261-byte folder buffer); this side only turns
// native names into wide text without loss and picks the starting folders.
class IShellDialogs;

// Installs the pickers of the current back end; returns the previous ones (null: none). Not owned.
IShellDialogs* InstallShellDialogs();
