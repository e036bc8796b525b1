-- The template of the user's history database, shipped as "history.dat" in the program folder and
-- copied to "History.dat" in the user's folder; a user's file whose version text differs from this one
-- is replaced by it. The program reads both tables by column position and creates only the site tables.

create table version(id integer primary key, version text);
create table dump(filename text, sitename text, username text, sent integer);

insert into version(id, version) values(1, '1.0.0.1');
