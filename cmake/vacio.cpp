// An empty source: the targets that build the shared precompiled headers need one file to compile.
