-- The template of the user's configuration database, shipped as "config.dat" in the program folder and
-- copied to "tovconfig.dat" in the per-user folder. Written for SQLite 3.15 (the SQLCipher 3.4 base).
-- Columns are read by position; the program issues no CREATE statement of its own.

create table main(id integer primary key, name text, value text, note text);
create table varnelmsg(siteid integer, address text, port integer);
create table version(id integer primary key, version text);
create table language(language text);
create table _3dexedir(id integer, exedir text, type text);

insert into version(id, version) values(1, '1.0.0.1');
insert into language(language) values('en');

-- Settings carried across template changes (in the order the program writes them).
insert into main(name, value, note) values('user', '', 'user name of the last login');
insert into main(name, value, note) values('password', '', 'remembered password, scrambled');
insert into main(name, value, note) values('userid', '', 'user id of the last login');
insert into main(name, value, note) values('localsavepath', '', '');
insert into main(name, value, note) values('trafficpolicy', '0', '');
insert into main(name, value, note) values('debugtype', '0', '');
insert into main(name, value, note) values('bandwidth', '0', '');
insert into main(name, value, note) values('compress', '0', '');
insert into main(name, value, note) values('material', '0', '');
insert into main(name, value, note) values('showplugin', '0', '');
insert into main(name, value, note) values('defaultsite', '0', 'id of the chosen site');
insert into main(name, value, note) values('isrembered', '0', 'not 0: remember the password');
insert into main(name, value, note) values('projectdir', '', '');
insert into main(name, value, note) values('localagent', '', 'transfer line chosen per site (XML)');
insert into main(name, value, note) values('defaultengine', '0', '0 relay engine, 1 OXTP engine');
insert into main(name, value, note) values('transferpathtype', '0', '');
insert into main(name, value, note) values('transferpathtype2', '0', '');
insert into main(name, value, note) values('aspindex', '0', 'position of the chosen OXTP server');
insert into main(name, value, note) values('limitsendspeed', '0', 'not 0: limit the upload speed');
insert into main(name, value, note) values('limitrecvspeed', '0', 'not 0: limit the download speed');
insert into main(name, value, note) values('maxsendspeed', '1024', 'upload limit, KB/s');
insert into main(name, value, note) values('maxrecvspeed', '1024', 'download limit, KB/s');
insert into main(name, value, note) values('language', '0', '0 English, 1 Chinese');
insert into main(name, value, note) values('showautoupload', '1', 'not 0: show the upload notice on drop');

-- Settings that change only with a new template.
insert into main(name, value, note) values('crurl', 'https://127.0.0.1:8887/', 'update service (https only); /update.xml and corvanesync_setup.exe below it');
insert into main(name, value, note) values('busememoryzip', '0', 'memory-zip flag of uploads');
insert into main(name, value, note) values('passwordkey', '90875609587609857065', 'key of the stored-password codec');
insert into main(name, value, note) values('servicekey', 'plumketch', 'key of the framed protocol and of the site list''s stored passwords');
