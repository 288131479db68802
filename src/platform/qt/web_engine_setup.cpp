#include "platform/qt/web_engine_setup.h"

#include <QList>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

namespace quorvy::qt {
namespace {

struct Switch {
    const char* name;   // "--name"
    const char* value;  // appended as "--name=value"; nullptr for a bare switch
};

// Without a GPU process the engine would otherwise load the GL driver (with a software
// rasteriser, Mesa's LLVM back end) into the program itself. The features below are ones the
// page never uses and that start services or keep caches of their own.
constexpr Switch kSwitches[] = {
    {"--disable-gpu", nullptr},
    {"--disable-gpu-compositing", nullptr},
    {"--renderer-process-limit", "1"},
    // A spare renderer started ahead of a navigation would be a second one.
    {"--disable-features", "SpareRendererForSitePerProcess,BackForwardCache"},
    // V8 without its optimising compilers: the page runs little script, and the compiled code
    // and type feedback they keep cost more memory than the speed gains here.
    {"--js-flags", "--lite-mode"},
    {"--disable-background-networking", nullptr},
    {"--disable-component-update", nullptr},
};

bool has_switch(const QList<QByteArray>& words, const QByteArray& name) {
    for (const QByteArray& word : words) {
        if (word == name || word.startsWith(name + '=')) return true;
    }
    return false;
}

}  // namespace

QByteArray lean_chromium_flags(const QByteArray& configured, bool sandbox_disabled) {
    const QList<QByteArray> words = configured.simplified().split(' ');
    QByteArray out = configured.simplified();
    auto add = [&](const Switch& s) {
        const QByteArray name(s.name);
        if (has_switch(words, name)) return;
        if (!out.isEmpty()) out += ' ';
        out += name;
        if (s.value) out += '=' + QByteArray(s.value);
    };
    for (const Switch& s : kSwitches) add(s);
    // The zygote forks sandboxed renderers; without the sandbox it is two idle processes.
    if (sandbox_disabled) add({"--no-zygote", nullptr});
    return out;
}

bool prepare_lean_web_engine() {
    if (qEnvironmentVariableIntValue("QUORVY_WEBVIEW_GPU") == 1) return false;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // On X11 Qt still probes GLX with a throw-away context (whether GL may run on threads),
    // which alone loads the GL driver; without a GL integration nothing asks.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            lean_chromium_flags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"),
                                qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")));
    return true;
}

}  // namespace quorvy::qt
