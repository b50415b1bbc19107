#include "launcher.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

// The port becomes the first query piece; old agent-port and empty pieces go, the fragment stays.
TEST(WithAgentPort, Table) {
    struct Case {
        const char* url;
        const char* out;
    } cases[] = {
        {"http://h/app", "http://h/app?agent-port=22000"},
        {"  http://h/app  ", "http://h/app?agent-port=22000"},
        {"http://h/app?", "http://h/app?agent-port=22000"},
        {"http://h/app?a=1&", "http://h/app?agent-port=22000&a=1"},
        {"http://h/app?agent-port=1&&x=2#frag?y&z", "http://h/app?agent-port=22000&x=2#frag?y&z"},
        {"http://h/app?AGENT-PORT=1&agent-port", "http://h/app?agent-port=22000"},
        {"http://h/#/home", "http://h/?agent-port=22000#/home"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_agent_port(c.url, 22000), c.out) << c.url;
}

// An address with broken UTF-8 is kept as it is, never thrown on; an invalid sequence is not
// trimmed as if it were white space.
TEST(WithAgentPort, MalformedUtf8) {
    struct Case {
        std::string url, out;
    } cases[] = {
        {"\xF0\x80\xA0", "\xF0\x80\xA0?agent-port=1"},
        {"\xC0\xA0http://h/", "\xC0\xA0http://h/?agent-port=1"},
        {"\u00A0http://h/\xE2\x80", "http://h/\xE2\x80?agent-port=1"},
    };
    for (const auto& c : cases) {
        std::string got;
        EXPECT_NO_THROW(got = with_agent_port(c.url, 1));
        EXPECT_EQ(got, c.out);
    }
}

// Only the key "agent-port" itself, in any case, is rejected.
TEST(KeepQueryPiece, Table) {
    EXPECT_FALSE(keep_query_piece("agent-port=1"));
    EXPECT_FALSE(keep_query_piece("Agent-Port"));
    EXPECT_TRUE(keep_query_piece("agent-ports=1"));
    EXPECT_TRUE(keep_query_piece("xagent-port=1"));
    EXPECT_TRUE(keep_query_piece("a=agent-port"));
}

// Each platform's opener, and a configured browser given the address alone.
TEST(BrowserCommand, Table) {
    const std::string url = "http://h/";
    EXPECT_EQ(browser_command(Os::Windows, url, std::nullopt),
              (LaunchCommand{"rundll32", {"url.dll,FileProtocolHandler", url}}));
    EXPECT_EQ(browser_command(Os::Macos, url, std::nullopt), (LaunchCommand{"open", {url}}));
    EXPECT_EQ(browser_command(Os::Linux, url, std::nullopt), (LaunchCommand{"xdg-open", {url}}));
    EXPECT_EQ(browser_command(Os::Macos, url, "/Applications/Firefox.APP"),
              (LaunchCommand{"open", {"-a", "/Applications/Firefox.APP", url}}));
    EXPECT_EQ(browser_command(Os::Linux, url, "/usr/bin/firefox"),
              (LaunchCommand{"/usr/bin/firefox", {url}}));
    EXPECT_EQ(browser_command(Os::Windows, url, "C:/x/Firefox.app"),
              (LaunchCommand{"C:/x/Firefox.app", {url}}));
}

// A running browser gets a tab, a usable one is started, otherwise the system opener is used.
TEST(ChooseBrowserRoute, Routes) {
    const std::string url = "http://h/";
    const std::filesystem::path edge = "C:/Program Files/Edge/microsoft-edge.exe";
    const std::vector<ProcessInfo> with_msedge{{1, "bash", std::nullopt, 0},
                                               {2, "msedge.exe", std::nullopt, 0}};

    auto tab = choose_browser_route(Os::Windows, url, edge, BrowserUsable::No, with_msedge);
    EXPECT_EQ(tab.route, BrowserRoute::Tab);
    EXPECT_EQ(tab.command, (LaunchCommand{edge, {url}}));

    const std::vector<ProcessInfo> by_path{
        {3, "x", std::filesystem::path("c:\\program files\\edge\\MICROSOFT-EDGE.EXE"), 0}};
    EXPECT_EQ(choose_browser_route(Os::Windows, url, edge, BrowserUsable::No, by_path).route,
              BrowserRoute::Tab);

    auto configured =
        choose_browser_route(Os::Linux, url, "/usr/bin/firefox", BrowserUsable::Yes, with_msedge);
    EXPECT_EQ(configured.route, BrowserRoute::Configured);
    EXPECT_EQ(configured.command, (LaunchCommand{"/usr/bin/firefox", {url}}));

    const BrowserChoice fallback{LaunchCommand{"rundll32", {"url.dll,FileProtocolHandler", url}},
                                 BrowserRoute::Default};
    EXPECT_EQ(
        choose_browser_route(Os::Windows, url, "C:/nowhere/firefox.exe", BrowserUsable::No, with_msedge),
        fallback);
    EXPECT_EQ(choose_browser_route(Os::Windows, url, std::nullopt, BrowserUsable::No, with_msedge), fallback);

    // A process whose name normalises to nothing never counts as the browser.
    const std::vector<ProcessInfo> nameless{{4, ".x", std::nullopt, 0}};
    EXPECT_EQ(choose_browser_route(Os::Linux, url, "/opt/.b", BrowserUsable::No, nameless).route,
              BrowserRoute::Default);
}

// The command line text is unquoted; the agent runs with --tray and its port (21021 by default).
TEST(AgentCommand, PortAndText) {
    Version v;
    v.executable = "/opt/Web Agent/web-agent";
    EXPECT_EQ(agent_command(v), (LaunchCommand{v.executable, {"--tray", "--port", "21021"}}));
    v.port = 0;
    EXPECT_EQ(agent_command(v).args.back(), "21021");
    v.port = 22000;
    EXPECT_EQ(agent_command(v).args.back(), "22000");
    EXPECT_EQ(command_line_text(agent_command(v)), "/opt/Web Agent/web-agent --tray --port 22000");
    EXPECT_EQ(browser_route_name(BrowserRoute::Tab), "tab");
    EXPECT_EQ(browser_route_name(BrowserRoute::Configured), "configured");
    EXPECT_EQ(browser_route_name(BrowserRoute::Default), "default");
}

// Console texts map to the user's explanations; prompts are dropped, the detail quoted as written.
TEST(ExplainEarlyExit, Table) {
    struct Case {
        const char* text;
        const char* out;
    } cases[] = {
        {"Error: listen EADDRINUSE 127.0.0.1:21021\r\nPress any key to continue . . .",
         "O WebAgent 1.0 não conseguiu ouvir na porta: outro programa (talvez outro WebAgent) já está "
         "usando. Feche-o "
         "ou troque a porta da versão."},
        {"the port 21021 is in use",
         "O WebAgent 1.0 não conseguiu ouvir na porta: outro programa (talvez outro "
         "WebAgent) já está usando. Feche-o ou troque a porta da versão."},
        {"  Press any key to continue . . .  \n", "O WebAgent 1.0 parou ao iniciar sem dizer o motivo."},
        {"Pressione qualquer tecla para continuar. . .Pressione qualquer tecla para continuar...",
         "O WebAgent 1.0 parou ao iniciar sem dizer o motivo."},
        {"", "O WebAgent 1.0 parou ao iniciar sem dizer o motivo."},
        {"Fatal: SSL handshake\n failed",
         "O WebAgent 1.0 falhou no certificado de segurança: “Fatal: SSL handshake "
         "failed”. Reimporte a versão em Versões."},
        {"Error: No valid browser found",
         "O WebAgent 1.0 não encontrou um navegador que saiba abrir. Instale o Edge, "
         "o Chrome ou o Firefox, ou escolha um deles em Configurações → Navegador."},
        {"Acesso negado.",
         "O WebAgent 1.0 não teve permissão para iniciar. Confira o antivírus ou reimporte a versão "
         "em Versões."},
        {"boom\nPress any key to continue...", "O WebAgent 1.0 parou com um erro: “boom”."},
    };
    for (const auto& c : cases) EXPECT_EQ(explain_early_exit(c.text, "1.0"), c.out) << c.text;
}

}  // namespace
}  // namespace morvane
