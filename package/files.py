#!/usr/bin/env python3
"""Sorts the install tree's components (wixl-heat's output, on stdin) into
the package's two features and gives every folder a way out.

A till gets the runtime; a developer adds the SDK: the headers, the import
and static libraries, the CMake package, the pkg-config files, the
toolchain files and the .NET assembly. The rule is the file's place in the tree, for both word
sizes (the 64-bit files lie under x64/). Every folder the package creates
gets a component of its own that removes it on uninstall once it is empty,
so that no empty folder stays whatever the installer does with folders
that hold no file of their own; a folder that
holds runtime files belongs to the runtime, one with SDK files only to the
SDK, so that removing the SDK alone takes its folders too. The folder
components' GUIDs derive from the folder's path, the same in every build.

    files.py UPGRADE_CODE <heat.wxs >files.wxs
Writes the component groups RuntimeFiles and SdkFiles.
"""
import sys
import uuid
import xml.etree.ElementTree as ET

NS = "http://schemas.microsoft.com/wix/2006/wi"
SDK_PLACES = ("include/", "lib/", "share/KavLoif/cmake/", "dotnet/")


def q(tag):
    return "{%s}%s" % (NS, tag)


def is_sdk(path):
    if path.startswith("x64/"):
        path = path[len("x64/"):]
    return path.startswith(SDK_PLACES)


def source_path(component):
    source = component.find(q("File")).get("Source")
    return source.split("/", 1)[1]  # after $(var.Src)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: files.py UPGRADE_CODE <heat.wxs >files.wxs")
    namespace = uuid.UUID(sys.argv[1])
    ET.register_namespace("", NS)
    tree = ET.parse(sys.stdin)
    root = tree.getroot()
    groups = {"RuntimeFiles": [], "SdkFiles": []}

    # Returns whether the folder holds runtime files, below it included.
    def visit(directory, path):
        runtime = False
        for child in list(directory):
            if child.tag == q("Directory"):
                runtime |= visit(child, path + child.get("Name") + "/")
            elif child.tag == q("Component"):
                sdk = is_sdk(source_path(child))
                runtime |= not sdk
                groups["SdkFiles" if sdk else "RuntimeFiles"].append(child.get("Id"))
        if directory.tag == q("Directory"):
            folder = ET.SubElement(directory, q("Component"), {
                "Id": "fold" + directory.get("Id")[3:],
                "Guid": str(uuid.uuid5(namespace, "folder:" + path)).upper(),
            })
            ET.SubElement(folder, q("RemoveFolder"), {"Id": "rmf" + directory.get("Id")[3:], "On": "uninstall"})
            groups["RuntimeFiles" if runtime else "SdkFiles"].append(folder.get("Id"))
        return runtime

    for ref in root.iter(q("DirectoryRef")):
        visit(ref, "")
    # heat's own group goes; ours replace it.
    for fragment in root.findall(q("Fragment")):
        if fragment.find(q("ComponentGroup")) is not None:
            root.remove(fragment)
    for name, ids in groups.items():
        fragment = ET.SubElement(root, q("Fragment"))
        group = ET.SubElement(fragment, q("ComponentGroup"), {"Id": name})
        for i in ids:
            ET.SubElement(group, q("ComponentRef"), {"Id": i})
    tree.write(sys.stdout, encoding="unicode", xml_declaration=True)


if __name__ == "__main__":
    main()
