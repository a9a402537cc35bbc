/*
 * Builds the value the tools work with from one engine's stores and services plus the parts the
 * app supplies. Nothing is tested for null here: an absent service is passed on as it is, and the
 * tool that needs it does the refusing.
 */
#include "Assistant/AssistantServices.hpp"

namespace tomery::assistant {

AssistantServices AssistantServices::fromEngine(const libraryfs::Engine& engine,
                                                std::vector<SettingDescriptor> preferences,
                                                std::shared_ptr<AssistantScreen> screen,
                                                ConnectedDevices connectedDevices, Quit quit) {
    // Starts empty and is filled member by member. A member added to the struct needs its own line
    // here, or it stays null or empty without an error.
    AssistantServices s;
    s.queries = engine.queries();
    s.books = engine.books();
    s.reading = engine.reading();
    s.jobs = engine.jobs();
    s.fixes = engine.fixes();
    s.settings = engine.settings();
    s.adder = engine.adder();
    s.deleter = engine.deleter();
    s.fixer = engine.fixer();
    s.people = engine.people();
    s.devices = engine.devices();
    s.readStates = engine.readStates();
    s.sender = engine.sender();
    s.files = engine.files();
    s.backups = engine.backups();
    s.watcher = engine.watcher();
    // These parameters were taken by value, so they can be moved on without a further copy.
    s.preferences = std::move(preferences);
    s.connectedDevices = std::move(connectedDevices);
    s.quit = std::move(quit);
    s.screen = std::move(screen);
    s.collections = engine.collections();
    s.following = engine.following();
    s.releases = engine.releases();
    s.kindleMail = engine.kindleMail();
    s.amazon = engine.amazon();
    s.amazonTitles = engine.amazonTitles();
    s.spotlight = engine.spotlight();
    // The group on which a tool starts work that outlasts its call, such as the import of
    // add_books.
    s.tasks = engine.tasks();
    return s;
}

}  // namespace tomery::assistant
