#pragma once

#include <QByteArray>

namespace quorvy::qt {

// The switches the web view's engine starts with, added to what QTWEBENGINE_CHROMIUM_FLAGS
// already holds (a switch given there keeps its own value). The page is a small dashboard: it
// draws with the CPU, so no GL driver is loaded into the program, and one renderer serves it.
// `sandbox_disabled`: QTWEBENGINE_DISABLE_SANDBOX is set (tests and CI, which run as root).
QByteArray lean_chromium_flags(const QByteArray& configured, bool sandbox_disabled);

// Before the QApplication: draws the web view without OpenGL (Qt Quick's software scene graph,
// which makes the web engine composite in software) and sets the engine's switches. Setting
// QUORVY_WEBVIEW_GPU=1 keeps the GPU path for machines where it pays off; the answer says whether
// the lean path was taken.
bool prepare_lean_web_engine();

}  // namespace quorvy::qt
