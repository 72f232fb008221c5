/*
 * Finds the instance name on the command line and turns it into a folder path. BuildInstanceFolder
 * chains the two steps, and BuildInstanceFolderOf can be used alone when the name is already
 * known. Output strings are optional and are written only on success.
 */
#include "frame/InstanceFolder.h"

#include "platform/ProcessEnv.h"
#include "runtime/HGCmnFormatCheck.h"

#include <vector>

bool ReadInstanceOption(const char16_t* commandLine, HGCmnString* instanceName)
{
    HGCmnString line(commandLine);
    if (line.isEmpty())
        return false;
    line.trimLeft();

    std::vector<HGCmnString> pieces;
    int start = 0;
    // For "gw -instance A" the loop yields "gw" and "-instance", and the rest "A" is added after
    // it. Two spaces before "A" give an empty piece there, so no name is found.
    for (int space = line.find(u' '); space >= 0; space = line.find(u' ', start)) {
        pieces.push_back(line.mid(start, space - start));
        start = space + 1;
    }
    if (!pieces.empty())
        pieces.push_back(line.mid(start));
    for (HGCmnString& piece : pieces)
        piece.trimLeft().trimRight();

    for (size_t i = 0; i < pieces.size(); ++i) {
        // Only a copy is lowered, so the pieces keep their letter case for the name.
        HGCmnString option = pieces[i];
        option.lower();
        if (!HGCmnString::equals(option.c_str(), u"-instance") && !HGCmnString::equals(option.c_str(), u"/instance"))
            continue;
        if (i + 1 >= pieces.size())
            return false;
        const HGCmnString& selected = pieces[i + 1];
        if (selected.isEmpty() || selected.c_str()[0] == u'-' || selected.c_str()[0] == u'/')
            return false;
        if (instanceName)
            *instanceName = selected;
        return true;
    }
    return false;
}

bool BuildInstanceFolderOf(const HGCmnString& instanceName, HGCmnString* folder)
{
    std::u16string appData;
    if (instanceName.isEmpty() || !GetCommonAppDataFolder(&appData))
        return false;
    HGCmnString result;
    if (HGCMN_STRING_FORMAT(result, u"%s/%s/%s/%s", appData.c_str(), u"Halvern", u"Tessaro Gateway",
                            instanceName.c_str()) < 0)
        return false;
    if (folder)
        *folder = result;
    return true;
}

bool BuildInstanceFolder(HGCmnString* folder)
{
    HGCmnString instance;
    if (!ReadInstanceOption(GetProcessCommandLine().c_str(), &instance))
        return false;
    return BuildInstanceFolderOf(instance, folder);
}
